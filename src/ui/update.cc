#include "ui/update.h"

#include <utility>

#include <fmt/format.h>

#include "release/release.h"
#include "selfupdate/selfupdate.h"
#include "winsys/paths.h"

namespace hushgate::ui {
namespace {

using nlohmann::json;

constexpr std::string_view keyChecked = "checked";
constexpr std::string_view keyManifest = "manifest";
constexpr std::string_view keyVersion = "version";
constexpr std::string_view keyBuildDate = "buildDate";
constexpr std::string_view keyDownloadURL = "downloadUrl";
constexpr std::string_view keyNotes = "notes";

// The member's text; empty when absent or not a text.
std::string text(const json& obj, std::string_view key) {
  const auto it = obj.find(std::string(key));
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string inQuotes(const std::string& s) {
  return json(s).dump();
}

// At most `limit` bytes of the UTF-8 text, never ending inside a character (a cut character
// would make the text unwritable as JSON).
std::string cutUTF8(std::string s, std::size_t limit) {
  if (s.size() <= limit) {
    return s;
  }
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) {
    --n;
  }
  s.resize(n);
  return s;
}

// The checks of a record, from the site or from the cache.
base::Result<LatestVersion> checked(const json& j) {
  if (!j.is_object()) {
    return base::Fail(base::Error("manifest is not a JSON object"));
  }
  LatestVersion v{text(j, keyVersion), text(j, keyBuildDate), text(j, keyDownloadURL),
                  cutUTF8(text(j, keyNotes), MaxLatestNotes)};
  if (!release::IsVersion(v.Version)) {
    return base::Fail(base::Error(fmt::format("bad version {}", inQuotes(v.Version))));
  }
  if (!release::IsDate(v.BuildDate)) {
    return base::Fail(base::Error(fmt::format("bad build date {}", inQuotes(v.BuildDate))));
  }
  // The product web site only, and none of the tricks the download allow-list refuses.
  const std::string site = release::UpdateSite() + "/";
  if (!v.DownloadURL.starts_with(site) || !release::AllowedURL(v.DownloadURL)) {
    return base::Fail(base::Error("download link must start with " + site));
  }
  return v;
}

json recordJSON(const LatestVersion& v) {
  return json{{keyVersion, v.Version},
              {keyBuildDate, v.BuildDate},
              {keyDownloadURL, v.DownloadURL},
              {keyNotes, v.Notes}};
}

struct cached {
  base::Time Checked;
  LatestVersion Latest;
};

// The cache file's answer; nothing when it is missing, too large, not JSON or its record fails
// the document's checks.
std::optional<cached> readCache(os::Files& files, const std::string& path) {
  if (path.empty()) {
    return std::nullopt;
  }
  auto bytes = files.Read(path, MaxUpdateCache + 1);
  if (!bytes || bytes->size() > MaxUpdateCache) {
    return std::nullopt;
  }
  const json j = json::parse(*bytes, nullptr, false);
  if (!j.is_object()) {
    return std::nullopt;
  }
  auto when = base::ParseRFC3339(text(j, keyChecked));
  const auto m = j.find(std::string(keyManifest));
  if (!when || m == j.end()) {
    return std::nullopt;
  }
  auto v = checked(*m);
  if (!v) {
    return std::nullopt;
  }
  return cached{*when, std::move(*v)};
}

// Best effort: a failed write only means the site is asked again next time.
void writeCache(os::Files& files, const std::string& path, base::Time now, const LatestVersion& v) {
  if (path.empty()) {
    return;
  }
  const json j{{keyChecked, base::FormatRFC3339(now)}, {keyManifest, recordJSON(v)}};
  (void)files.MakeFolders(winsys::ParentPath(path));
  const std::string tmp = path + ".new";
  if (!files.WriteSynced(tmp, j.dump())) {
    (void)files.Remove(tmp);
    return;
  }
  if (!files.Replace(tmp, path)) {
    (void)files.Remove(tmp);
  }
}

}  // namespace

nlohmann::ordered_json NoticeJSON(const UpdateNotice& n) {
  nlohmann::ordered_json out{{"state", n.State}};
  if (!n.Version.empty()) {
    out["version"] = n.Version;
  }
  if (!n.DownloadURL.empty()) {
    out["downloadUrl"] = n.DownloadURL;
  }
  if (!n.Notes.empty()) {
    out["notes"] = n.Notes;
  }
  return out;
}

std::string LatestURL() {
  return release::UpdateSite() + "/latest.json";
}

os::HttpOptions UpdateClientOptions() {
  os::HttpOptions o = selfupdate::ClientOptions(UpdateTimeout, MaxLatestBody + 1);
  o.UserAgent = "Hushgate";
  return o;
}

std::string updateCachePath(os::Process& proc) {
  std::string base = proc.Env("LOCALAPPDATA");
  if (base.empty()) {
    base = proc.Env("XDG_CACHE_HOME");
  }
  if (base.empty()) {
    if (std::string home = proc.Env("HOME"); !home.empty()) {
      base = winsys::JoinPath(home, {".cache"});
    }
  }
  if (base.empty()) {
    return {};
  }
  return winsys::JoinPath(base, {UpdateCacheFolder, UpdateCacheName});
}

base::Result<LatestVersion> parseLatest(std::string_view doc) {
  if (doc.size() > MaxLatestDocument) {
    return base::Fail(ErrLatestTooLarge);
  }
  const json j = json::parse(doc, nullptr, false);
  if (j.is_discarded()) {
    return base::Fail(base::Error("manifest is not JSON"));
  }
  return checked(j);
}

base::Result<LatestVersion> fetchManifest(const os::HttpClient& client, const std::string& url) {
  auto body =
      selfupdate::Get(client, url, MaxLatestBody, std::chrono::steady_clock::now() + UpdateTimeout);
  if (!body) {
    return std::unexpected(std::move(body.error()));
  }
  return parseLatest(*body);
}

std::optional<LatestVersion> latestManifest(os::Files& files, const os::HttpClient& client,
                                            const std::string& url, const std::string& cachePath,
                                            base::Time now) {
  std::optional<cached> c = readCache(files, cachePath);
  if (c && c->Checked <= now && now.Sub(c->Checked) < UpdateCacheAge) {
    return std::move(c->Latest);
  }
  auto fetched = fetchManifest(client, url);
  if (fetched) {
    writeCache(files, cachePath, now, *fetched);
    return std::move(*fetched);
  }
  // The site cannot be reached: an old answer is better than none.
  if (c) {
    return std::move(c->Latest);
  }
  return std::nullopt;
}

UpdateNotice UpdateFor(const LatestVersion& latest, std::string_view current) {
  if (!release::NewerVersion(latest.Version, current)) {
    return {};
  }
  return {std::string(NoticeAvailable), latest.Version, latest.DownloadURL, latest.Notes};
}

}  // namespace hushgate::ui
