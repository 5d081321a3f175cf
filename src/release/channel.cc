// The trust anchors and addresses of the release channel: build settings, completed in test
// builds by the test channel.
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "base/hex.h"
#include "release/release.h"

#ifdef HUSHGATE_TEST_BUILD
#include <cstdlib>
#endif

namespace hushgate::release {
namespace {

// Built-in key number 1, as 64 hexadecimal digits, and the further built-in keys of a key
// rotation as "N:hex,N:hex".
constexpr std::string_view builtinKey = HUSHGATE_RELEASE_KEY;
constexpr std::string_view builtinMoreKeys = HUSHGATE_RELEASE_MORE_KEYS;

constexpr std::string_view siteOrigin = HUSHGATE_UPDATE_SITE;        // no closing slash
constexpr std::string_view downloadOrigin = HUSHGATE_DOWNLOAD_HOST;  // no closing slash

std::string withSlash(std::string_view origin) {
  std::string s(origin);
  s += '/';
  return s;
}

// "N:hex,N:hex" with numbers 1 to 255; entries that do not parse are skipped.
Keys parseKeys(std::string_view text) {
  Keys keys;
  if (text.empty()) {
    return keys;
  }
  for (const auto& item : base::Split(text, ',')) {
    const auto colon = item.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    int number = 0;
    for (const char c : std::string_view(item).substr(0, colon)) {
      if (c < '0' || c > '9' || number > 255) {
        number = -1;
        break;
      }
      number = number * 10 + (c - '0');
    }
    PublicKey key;
    if (number >= 1 && number <= 255 && base::DecodeHex(item.substr(colon + 1), key)) {
      keys.emplace(number, key);
    }
  }
  return keys;
}

#ifdef HUSHGATE_TEST_BUILD
std::mutex testMu;
std::optional<TestChannel> testChannel;  // guarded by testMu

TestChannel currentTest() {
  const std::lock_guard lock(testMu);
  if (!testChannel) {
    TestChannel c;
    const char* keys = std::getenv("HUSHGATE_TEST_RELEASE_KEYS");
    c.ExtraKeys = parseKeys(keys == nullptr ? "" : keys);
    if (const char* site = std::getenv("HUSHGATE_TEST_UPDATE_SITE"); site != nullptr) {
      c.Site = site;
    }
    testChannel = std::move(c);
  }
  return *testChannel;
}
#endif

}  // namespace

#ifdef HUSHGATE_TEST_BUILD
void SetTestChannel(TestChannel channel) {
  const std::lock_guard lock(testMu);
  testChannel = std::move(channel);
}
#endif

Keys PublicKeys() {
  Keys keys;
  if (PublicKey key; base::DecodeHex(builtinKey, key)) {
    keys.emplace(1, key);
  }
  for (const auto& [number, key] : parseKeys(builtinMoreKeys)) {
    keys.emplace(number, key);  // never over key 1
  }
#ifdef HUSHGATE_TEST_BUILD
  for (const auto& [number, key] : currentTest().ExtraKeys) {
    keys.emplace(number, key);  // never replaces a built-in key
  }
#endif
  return keys;
}

std::vector<std::string> AllowedPrefixes() {
  std::vector<std::string> out{withSlash(siteOrigin), withSlash(downloadOrigin)};
#ifdef HUSHGATE_TEST_BUILD
  if (auto site = currentTest().Site; !site.empty()) {
    out.push_back(withSlash(site));
  }
#endif
  return out;
}

std::string UpdateSite() {
#ifdef HUSHGATE_TEST_BUILD
  if (auto site = currentTest().Site; !site.empty()) {
    return site;
  }
#endif
  return std::string(siteOrigin);
}

std::string SiteDomain() {
  std::string_view s = siteOrigin;
  if (const auto scheme = s.find("://"); scheme != std::string_view::npos) {
    s.remove_prefix(scheme + 3);
  }
  return std::string(s.substr(0, s.find_first_of(":/")));
}

std::string FeedURL() {
  return UpdateSite() + "/updates/release.json";
}
std::string ListURL() {
  return UpdateSite() + "/updates/list.json";
}

bool AllowedURL(std::string_view url) {
  if (url.find_first_of(" \t\r\n\\@") != std::string_view::npos ||
      url.find("..") != std::string_view::npos) {
    return false;
  }
  for (const auto& prefix : AllowedPrefixes()) {
    if (url.size() > prefix.size() && url.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

}  // namespace hushgate::release
