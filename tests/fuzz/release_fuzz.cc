// Release and list documents as fetched from the network or read back from the data folder:
// release::Open, ParseManifest and ParseList. The first byte picks what the rest is: 0 a whole
// envelope (the corpus holds envelopes signed with the key below), 1 a release payload and 2 a
// list payload that the target signs itself, so that mutations reach the payload checks past
// the signature. Checks: whatever is accepted meets every rule the callers rely on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "release/internal/version.h"
#include "release/release.h"
#include "sign/seal.h"

namespace {

using namespace hushgate;

// The corpus's signing key: the seed of 32 bytes 0x42, under number 1.
std::string seedHex() {
  std::string s;
  for (int i = 0; i < 32; ++i) {
    s += "42";
  }
  return s;
}
const sign::KeyPair& key() {
  static const sign::KeyPair kp = *sign::KeyPairFromSeed(seedHex());
  return kp;
}

// 2026-12-14T12:00:00Z: the corpus's documents expire later.
const base::Time now = base::Time::Unix(1'797'249'600);

void checkOpened(const release::Opened& o, std::size_t docSize) {
  check(o.Seq > 0);
  check(release::IsDate(o.Expires));
  check(o.Payload.size() <= docSize);
}

void checkManifest(const release::Manifest& m) {
  check(m.Seq > 0);
  check(release::versionParts(m.Version).has_value());
  check(!release::NewerVersion(m.Version, m.Version));
  check(release::NewerVersion(m.Version, "not a version"));
  check(release::IsDate(m.BuildDate));
  check(m.Kind == release::ReleaseKindFix || m.Kind == release::ReleaseKindFeature);
  check(m.Rollout >= 1 && m.Rollout <= 100);
  check(!m.Files.empty() && m.Files.size() <= release::MaxFiles);
  check(m.Notes.size() <= release::MaxNotes);
  bool service = false;
  for (std::size_t i = 0; i < m.Files.size(); ++i) {
    const auto& f = m.Files[i];
    check(f.Name == release::ServiceProgram || f.Name == release::WindowProgram);
    for (std::size_t j = 0; j < i; ++j) {
      check(m.Files[j].Name != f.Name);
    }
    service = service || f.Name == release::ServiceProgram;
    check(f.Size >= 1 && f.Size <= release::MaxFileSize);
    check(f.SHA256.size() == 64);
    check(release::AllowedURL(f.URL));
    check(f.URL.find("..") == std::string::npos && f.URL.find('@') == std::string::npos);
  }
  check(service);
}

void checkList(const release::ListUpdate& l) {
  check(l.Seq > 0);
  check(release::IsDate(l.Date));
  check(l.Add.size() <= release::MaxListDomains);
  check(std::is_sorted(l.Add.begin(), l.Add.end()));
  check(std::adjacent_find(l.Add.begin(), l.Add.end()) == l.Add.end());
  for (const auto& d : l.Add) {
    check(release::ListDomainOK(d));
    check(d.size() <= 253 && d.find('.') != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const release::Keys keys{{1, key().Public}};
  std::string doc;
  switch (data[0]) {
    case 1:
      doc = sign::Seal(release::KindRelease, 1, rest, key().Secret);
      break;
    case 2:
      doc = sign::Seal(release::KindList, 1, rest, key().Secret);
      break;
    default:
      doc = std::string(rest);
  }
  for (const auto kind : {release::KindRelease, release::KindList}) {
    if (auto o = release::Open(doc, kind, keys, now)) {
      checkOpened(*o, doc.size());
    }
  }
  if (auto m = release::ParseManifest(doc, keys, now)) {
    checkManifest(*m);
    check(release::Open(doc, release::KindRelease, keys, now).has_value());
  }
  if (auto l = release::ParseList(doc, keys, now)) {
    checkList(*l);
    check(release::Open(doc, release::KindList, keys, now).has_value());
  }
  // The saved list is read back at start with the clock at 1970: nothing expires then.
  if (auto l = release::ParseList(doc, keys, base::Time::Unix(0))) {
    checkList(*l);
  }
  return 0;
}
