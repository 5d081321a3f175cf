// The window's update notice: the site's unsigned "/latest.json" and the per-user cache file
// that keeps it. The first byte picks what the rest is: odd, a cache file read back through
// latestManifest with the site unreachable; even, the site's document. Checks: nothing read
// crashes or throws, and whatever is accepted is a version with a link on the product web site
// and notes that fit and can be written back as JSON.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "check.h"
#include "os/files.h"
#include "release/release.h"
#include "ui/update.h"

namespace {

using namespace hushgate;

class downSite final : public os::HttpClient {
 public:
  base::Result<os::HttpResponse> Do(const os::HttpRequest&, std::stop_token) const override {
    return base::Fail(os::ErrHttpConnect);
  }
};

void checkRecord(const ui::LatestVersion& v) {
  check(release::IsVersion(v.Version));
  check(release::IsDate(v.BuildDate));
  check(v.DownloadURL.starts_with(release::UpdateSite() + "/"));
  check(release::AllowedURL(v.DownloadURL));
  check(v.Notes.size() <= ui::MaxLatestNotes);
  const auto j = ui::NoticeJSON(ui::UpdateFor(v, "0.0"));
  check(j["state"] == "available");
  (void)j.dump();  // throws on a text that is not UTF-8
}

const std::string& cachePath() {
  static const std::string p = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("hushgate-latest-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / "update-check.json").string();
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    if (auto v = ui::parseLatest(rest)) {
      check(rest.size() <= ui::MaxLatestDocument);
      checkRecord(*v);
    }
    return 0;
  }
  static const auto files = os::NewFiles();
  static const downSite site;
  if (!files->WriteSynced(cachePath(), rest)) {
    return 0;
  }
  if (auto v = ui::latestManifest(*files, site, ui::LatestURL(), cachePath(),
                                  base::Time::Unix(1'800'000'000))) {
    check(rest.size() <= ui::MaxUpdateCache);
    checkRecord(*v);
  }
  return 0;
}
