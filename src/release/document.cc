// The envelope and the two payloads: every check in order, the first failure the result.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/hex.h"
#include "release/internal/version.h"
#include "release/release.h"

namespace hushgate::release {
namespace {

using nlohmann::json;

// A text in double quotes with quotes, backslashes, control and non-ASCII bytes escaped, so
// that whatever a document holds reads plainly in a log line.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::unexpected<base::Error> failf(std::string text) {
  return base::Fail(base::Error(std::move(text)));
}

// "prefix: inner", the inner error kept.
std::unexpected<base::Error> wrapped(base::Error inner, std::string_view prefix) {
  return base::Fail(base::Wrap(std::move(inner), prefix));
}

// The JSON value of a text, or an error naming why it is none.
base::Result<json> parseJSON(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    return base::Fail(base::Error("json: syntax error"));
  }
  return j;
}

base::Result<json> parseObject(std::string_view text) {
  auto j = parseJSON(text);
  if (!j) {
    return j;
  }
  if (!j->is_object()) {
    return base::Fail(base::Error("json: not an object"));
  }
  return j;
}

// The days since 1970-01-01 of a date YYYY-MM-DD, or nothing.
std::optional<std::int64_t> dateDays(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') {
    return std::nullopt;
  }
  int v[3] = {0, 0, 0};
  const std::size_t start[3] = {0, 5, 8};
  const std::size_t len[3] = {4, 2, 2};
  for (int f = 0; f < 3; ++f) {
    for (std::size_t i = start[f]; i < start[f] + len[f]; ++i) {
      if (t[i] < '0' || t[i] > '9') {
        return std::nullopt;
      }
      v[f] = v[f] * 10 + (t[i] - '0');
    }
  }
  const std::chrono::year_month_day ymd{std::chrono::year(v[0]),
                                        std::chrono::month(static_cast<unsigned>(v[1])),
                                        std::chrono::day(static_cast<unsigned>(v[2]))};
  if (!ymd.ok()) {
    return std::nullopt;
  }
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

bool lowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A label of the list's domain pattern: [a-z0-9-], `min` to 63 long, and for any label but
// the last no hyphen at either end.
bool goodLabel(std::string_view l, bool last) {
  if (l.size() < (last ? 2U : 1U) || l.size() > 63) {
    return false;
  }
  for (const char c : l) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return last || (l.front() != '-' && l.back() != '-');
}

}  // namespace

bool ListDomainOK(std::string_view d) {
  if (d.size() > 253) {
    return false;
  }
  if (std::all_of(d.begin(), d.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return false;  // an IP address, or no name at all
  }
  std::size_t labels = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = d.find('.', start);
    const bool last = dot == std::string_view::npos;
    if (!goodLabel(d.substr(start, last ? std::string_view::npos : dot - start), last)) {
      return false;
    }
    ++labels;
    if (last) {
      break;
    }
    start = dot + 1;
  }
  return labels >= 2;
}

namespace {

// Strict decoding: every member of `obj` must be one of `known`.
base::Status onlyKnown(const json& obj, std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : obj.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return base::Fail(base::Error(fmt::format("json: unknown field {}", quote(key))));
    }
  }
  return {};
}

base::Status decodeFile(const json& j, File& f) {
  if (!j.is_object()) {
    return base::Fail(base::Error("json: a file is not an object"));
  }
  if (auto s = onlyKnown(j, {"name", "url", "sha256", "size"}); !s) {
    return s;
  }
  for (auto s : {base::ReadMember(j, "name", f.Name), base::ReadMember(j, "url", f.URL),
                 base::ReadMember(j, "sha256", f.SHA256), base::ReadMember(j, "size", f.Size)}) {
    if (!s) {
      return s;
    }
  }
  return {};
}

base::Status decodeManifest(std::string_view payload, Manifest& m) {
  auto j = parseObject(payload);
  if (!j) {
    return base::Fail(std::move(j.error()));
  }
  if (auto s = onlyKnown(
          *j, {"seq", "expires", "version", "buildDate", "kind", "rollout", "files", "notes"});
      !s) {
    return s;
  }
  for (auto s :
       {base::ReadMember(*j, "seq", m.Seq), base::ReadMember(*j, "expires", m.Expires),
        base::ReadMember(*j, "version", m.Version), base::ReadMember(*j, "buildDate", m.BuildDate),
        base::ReadMember(*j, "kind", m.Kind), base::ReadMember(*j, "rollout", m.Rollout),
        base::ReadMember(*j, "notes", m.Notes)}) {
    if (!s) {
      return s;
    }
  }
  if (const auto it = j->find("files"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) {
      return base::Fail(base::Error("json: \"files\" is not a list"));
    }
    for (const auto& item : *it) {
      File f;
      if (auto s = decodeFile(item, f); !s) {
        return s;
      }
      m.Files.push_back(std::move(f));
    }
  }
  return {};
}

// The first `n` bytes of `s`, shortened further so that no UTF-8 sequence is cut in two.
std::string cutUTF8(std::string_view s, std::size_t n) {
  if (s.size() <= n) {
    return std::string(s);
  }
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
    --end;  // s[end] continues the sequence that straddles the cut
  }
  return std::string(s.substr(0, end));
}

}  // namespace

bool IsDate(std::string_view text) {
  return dateDays(text).has_value();
}

std::string_view ContextPrefix() {
  static const std::array<std::uint8_t, ContextSize> prefix = [] {
    std::array<std::uint8_t, ContextSize> p{};
    // The build checks the setting: 40 hexadecimal digits ending in 00.
    (void)base::DecodeHex(HUSHGATE_RELEASE_CONTEXT, p);
    return p;
  }();
  return {reinterpret_cast<const char*>(prefix.data()), prefix.size()};
}

std::string SignedMessage(std::string_view kind, std::string_view payload) {
  std::string msg(ContextPrefix());
  msg += kind;
  msg += '\0';
  msg += payload;
  return msg;
}

std::string EncodeEnvelope(const Envelope& env) {
  nlohmann::ordered_json j;
  j["kind"] = env.Kind;
  j["keyId"] = env.KeyID;
  j["payload"] = env.Payload;
  j["sig"] = env.Sig;
  return base::DumpJSON(j);
}

base::Result<Opened> Open(std::string_view doc, std::string_view kind, const Keys& keys,
                          base::Time now) {
  if (doc.size() > MaxDocument) {
    return failf("file too large");
  }
  Envelope env;
  {
    auto j = parseObject(doc);
    if (!j) {
      return wrapped(std::move(j.error()), "not a signed file");
    }
    for (auto s :
         {base::ReadMember(*j, "kind", env.Kind), base::ReadMember(*j, "keyId", env.KeyID),
          base::ReadMember(*j, "payload", env.Payload), base::ReadMember(*j, "sig", env.Sig)}) {
      if (!s) {
        return wrapped(std::move(s.error()), "not a signed file");
      }
    }
  }
  if (env.Kind != kind) {
    return failf(fmt::format("wrong kind {}", quote(env.Kind)));
  }
  if (env.KeyID < 1 || env.KeyID > 255) {
    return failf("bad key id");
  }
  const auto key = keys.find(static_cast<int>(env.KeyID));
  if (key == keys.end()) {
    return failf("unknown signing key");
  }
  std::array<std::uint8_t, crypto_sign_BYTES> sig;
  if (!base::DecodeHex(env.Sig, sig)) {
    return failf("bad signature");
  }
  static const bool sodiumReady = sodium_init() >= 0;
  const std::string msg = SignedMessage(env.Kind, env.Payload);
  if (!sodiumReady ||
      crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(msg.data()),
                                  msg.size(), key->second.data()) != 0) {
    return failf("signature does not match");
  }
  Opened out;
  {
    auto j = parseObject(env.Payload);
    if (!j) {
      return wrapped(std::move(j.error()), "bad payload");
    }
    for (auto s :
         {base::ReadMember(*j, "seq", out.Seq), base::ReadMember(*j, "expires", out.Expires)}) {
      if (!s) {
        return wrapped(std::move(s.error()), "bad payload");
      }
    }
  }
  if (out.Seq <= 0) {
    return failf("missing sequence number");
  }
  const auto days = dateDays(out.Expires);
  if (!days) {
    return failf("missing or bad expiry date");
  }
  // Valid until the start of the day after the expiry date, UTC.
  if (now.UnixSeconds() >= (*days + 1) * 86'400) {
    return failf("file has expired");
  }
  out.Payload = std::move(env.Payload);
  return out;
}

base::Result<Manifest> ParseManifest(std::string_view doc, const Keys& keys, base::Time now) {
  auto opened = Open(doc, KindRelease, keys, now);
  if (!opened) {
    return base::Fail(std::move(opened.error()));
  }
  Manifest m;
  if (auto s = decodeManifest(opened->Payload, m); !s) {
    return wrapped(std::move(s.error()), "bad release payload");
  }
  if (!versionParts(m.Version)) {
    return failf(fmt::format("bad version {}", quote(m.Version)));
  }
  if (!IsDate(m.BuildDate)) {
    return failf(fmt::format("bad build date {}", quote(m.BuildDate)));
  }
  if (m.Kind != ReleaseKindFix && m.Kind != ReleaseKindFeature) {
    return failf(fmt::format("bad release kind {}", quote(m.Kind)));
  }
  if (m.Rollout < 1 || m.Rollout > 100) {
    return failf("rollout must be 1-100");
  }
  if (m.Files.empty() || m.Files.size() > MaxFiles) {
    return failf("bad number of files");
  }
  std::vector<std::string_view> seen;
  for (const auto& f : m.Files) {
    if ((f.Name != ServiceProgram && f.Name != WindowProgram) ||
        std::find(seen.begin(), seen.end(), f.Name) != seen.end()) {
      return failf(fmt::format("file {} is not one the update may replace", quote(f.Name)));
    }
    seen.push_back(f.Name);
    if (!lowerHex64(f.SHA256)) {
      return failf(fmt::format("{}: bad hash", f.Name));
    }
    if (f.Size < 1 || f.Size > MaxFileSize) {
      return failf(fmt::format("{}: bad size", f.Name));
    }
    if (!AllowedURL(f.URL)) {
      return failf(fmt::format("{}: download must come from {}", f.Name, SiteDomain()));
    }
  }
  if (std::find(seen.begin(), seen.end(), ServiceProgram) == seen.end()) {
    return failf("a release must contain HushgateService.exe");
  }
  m.Notes = cutUTF8(m.Notes, MaxNotes);
  return m;
}

base::Result<ListUpdate> ParseList(std::string_view doc, const Keys& keys, base::Time now) {
  auto opened = Open(doc, KindList, keys, now);
  if (!opened) {
    return base::Fail(std::move(opened.error()));
  }
  ListUpdate l;
  {
    auto j = parseObject(opened->Payload);
    if (!j) {
      return wrapped(std::move(j.error()), "bad list payload");
    }
    for (auto s : {base::ReadMember(*j, "seq", l.Seq), base::ReadMember(*j, "expires", l.Expires),
                   base::ReadMember(*j, "date", l.Date), base::ReadMember(*j, "add", l.Add)}) {
      if (!s) {
        return wrapped(std::move(s.error()), "bad list payload");
      }
    }
  }
  if (!IsDate(l.Date)) {
    return failf(fmt::format("bad list date {}", quote(l.Date)));
  }
  if (l.Add.size() > MaxListDomains) {
    return failf("too many domains");
  }
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> kept;
  kept.reserve(l.Add.size());
  for (const auto& d : l.Add) {
    if (!ListDomainOK(d)) {
      return failf(fmt::format("bad domain {}", quote(d)));
    }
    if (seen.insert(d).second) {
      kept.push_back(d);
    }
  }
  std::sort(kept.begin(), kept.end());
  l.Add = std::move(kept);
  return l;
}

}  // namespace hushgate::release
