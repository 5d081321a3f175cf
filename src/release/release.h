// Signed release and list documents: the envelope and its verification, the release and list
// payloads with their validation, whether a release is meant for this PC (the staged rollout
// included), the allow-list of download addresses and the version comparison.
//
// An envelope is a JSON object {"kind", "keyId", "payload", "sig"}: the payload is JSON carried
// as one text, signed with Ed25519 over SignedMessage(kind, payload). Nothing in a document is
// trusted before the signature, the kind, the sequence number and the expiry date are checked.
//
// The trust anchors, the context prefix of the signed message and the publisher's addresses
// are build settings (src/release/CMakeLists.txt). Test builds may add signing keys and one
// local update site (SetTestChannel, or the environment; see there); an extra key never
// replaces a built-in one.
//
// Thread safety: every function may run on any thread. They are pure apart from the test
// channel of test builds, which is read under a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace hushgate::release {

inline constexpr std::size_t MaxDocument = 262'144;  // bytes of a whole envelope
inline constexpr std::int64_t MaxFileSize = 67'108'864;
inline constexpr std::size_t MaxFiles = 8;
inline constexpr std::size_t MaxNotes = 200;  // bytes of release notes kept
inline constexpr std::size_t MaxListDomains = 50'000;
inline constexpr std::size_t ContextSize = 20;

inline constexpr std::string_view KindRelease = "release";
inline constexpr std::string_view KindList = "list";
inline constexpr std::string_view ServiceProgram = "HushgateService.exe";
inline constexpr std::string_view WindowProgram = "Hushgate.exe";
inline constexpr std::string_view ReleaseKindFix = "fix";
inline constexpr std::string_view ReleaseKindFeature = "feature";

using PublicKey = std::array<std::uint8_t, 32>;
// Trust anchors: key number (1 to 255) to Ed25519 public key.
using Keys = std::map<int, PublicKey>;

// The whole document.
struct Envelope {
  std::string Kind;
  std::int64_t KeyID = 0;
  std::string Payload;
  std::string Sig;  // 128 hexadecimal digits
};

// What Open gives: the payload text with the members every payload carries.
struct Opened {
  std::string Payload;
  std::int64_t Seq = 0;
  std::string Expires;  // YYYY-MM-DD
};

// One program file of a release.
struct File {
  std::string Name;
  std::string URL;
  std::string SHA256;  // 64 lower-case hexadecimal digits
  std::int64_t Size = 0;
};

// The release payload.
struct Manifest {
  std::int64_t Seq = 0;
  std::string Expires;
  std::string Version;
  std::string BuildDate;
  std::string Kind;  // "fix" or "feature"
  std::int64_t Rollout = 0;
  std::vector<File> Files;
  std::string Notes;
};

// The list payload.
struct ListUpdate {
  std::int64_t Seq = 0;
  std::string Expires;
  std::string Date;
  std::vector<std::string> Add;  // valid domains, without repeats, in ascending byte order
};

// What a release is compared with.
struct Installed {
  std::string Version;
  std::int64_t ReleaseSeq = 0;
  std::string InstallID;
  std::vector<std::string> Skipped;
};

struct Decision {
  bool Take = false;
  std::string Reason;  // empty when taken
};

// The 20-byte prefix of every signed message (its last byte is zero); it binds signatures to
// this product's release channel.
[[nodiscard]] std::string_view ContextPrefix();
// The bytes a signature covers: the context prefix, kind, one zero byte, payload.
[[nodiscard]] std::string SignedMessage(std::string_view kind, std::string_view payload);
// The envelope as its JSON text, members in the order kind, keyId, payload, sig.
[[nodiscard]] std::string EncodeEnvelope(const Envelope& env);

// Verifies a document of the expected kind at `now`; the first failing check is the error.
[[nodiscard]] base::Result<Opened> Open(std::string_view doc, std::string_view kind,
                                        const Keys& keys, base::Time now);
// Open with kind "release", then the payload decoded strictly (an unknown member is an error)
// and every member checked.
[[nodiscard]] base::Result<Manifest> ParseManifest(std::string_view doc, const Keys& keys,
                                                   base::Time now);
// Open with kind "list", then the payload decoded leniently (unknown members are ignored) and
// every domain checked.
[[nodiscard]] base::Result<ListUpdate> ParseList(std::string_view doc, const Keys& keys,
                                                 base::Time now);

// Whether a verified release is for this installation; the first failing test is the reason.
[[nodiscard]] Decision Eligible(const Manifest& m, const Installed& in);
// Whether the install falls into the first `percent` of 100 buckets for this version (100 or
// more: always).
[[nodiscard]] bool InRollout(std::string_view installID, std::string_view version,
                             std::int64_t percent);
// Whether a download address begins with one of the allowed origins, is longer than it, and
// holds no blank, tab, CR, LF, backslash, "@" or "..".
[[nodiscard]] bool AllowedURL(std::string_view url);
// Whether `a` is a newer version than `b` ("1.10" > "1.9"; "1.2" equals "1.2.0"). A text that
// is not a version is older than any version.
[[nodiscard]] bool NewerVersion(std::string_view a, std::string_view b);
// Whether the text is a version: 2 to 4 numbers of 1 to 4 digits, separated by dots.
[[nodiscard]] bool IsVersion(std::string_view v);
// Whether a text passes the list document's rule for a domain: lower case, at least two
// labels, a last label of 2 to 63 characters, not only digits and dots, at most 253 long.
[[nodiscard]] bool ListDomainOK(std::string_view d);
// Whether the text is a date YYYY-MM-DD of the calendar.
[[nodiscard]] bool IsDate(std::string_view text);

// The built-in keys, completed by the extra keys of a test build.
[[nodiscard]] Keys PublicKeys();
// The allowed download origins, each with its closing slash: the product web site and the
// download host (and a test build's local site).
[[nodiscard]] std::vector<std::string> AllowedPrefixes();
// The update site's origin without a closing slash (a test build's local site when set).
[[nodiscard]] std::string UpdateSite();
// The host name of the product web site, as download errors name it.
[[nodiscard]] std::string SiteDomain();
// UpdateSite followed by "/updates/release.json" and "/updates/list.json".
[[nodiscard]] std::string FeedURL();
[[nodiscard]] std::string ListURL();

#ifdef HUSHGATE_TEST_BUILD
// Test builds only: signing keys for numbers the built-in table does not have, and a local
// update site ("https://127.0.0.1:PORT", no closing slash) that becomes the update site and an
// allowed origin. Unless SetTestChannel was called, both are read once from the environment:
// HUSHGATE_TEST_RELEASE_KEYS ("N:64 hex digits", several separated by ",") and
// HUSHGATE_TEST_UPDATE_SITE.
struct TestChannel {
  Keys ExtraKeys;
  std::string Site;
};
void SetTestChannel(TestChannel channel);
#endif

}  // namespace hushgate::release
