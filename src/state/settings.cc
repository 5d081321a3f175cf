/*
 * Turns the settings record into JSON text and back, and computes the texts and HMACs that sign
 * it. The table fields drives both directions: settingsJSON visits its rows to write, Decode
 * visits them to read, and the type of a row's member picks the put or read overload. signedPart
 * filters the same tree that Encode prints, while critical builds its smaller text by hand.
 * Signatures cover the re-encoded record, not the file's bytes, so spacing and member order in a
 * file do not matter, but a changed row order does.
 */
#include "state/settings.h"

#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace hushgate::state {
namespace {

using Ordered = nlohmann::ordered_json;

Ordered strings(const std::vector<std::string>& items) {
  Ordered a = Ordered::array();
  for (const auto& s : items) {
    a.push_back(s);
  }
  return a;
}

// A number written only when not zero.
void putInt(Ordered& j, const char* key, std::int64_t v) {
  if (v != 0) {
    j[key] = v;
  }
}

void putStrings(Ordered& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) {
    j[key] = strings(v);
  }
}

Ordered adapterJSON(const AdapterDNS& a) {
  Ordered j = Ordered::object();
  j["v4dhcp"] = a.V4DHCP;
  putStrings(j, "v4", a.V4);
  j["v6dhcp"] = a.V6DHCP;
  putStrings(j, "v6", a.V6);
  return j;
}

// The update member is signed, so the order of these lines and the writing of empty values are
// part of the signed bytes: Seq 0 without files still gives "seq":0 and "files":[].
Ordered updateJSON(const PendingUpdate& u) {
  Ordered j = Ordered::object();
  j["version"] = u.Version;
  j["seq"] = u.Seq;
  j["oldHash"] = u.OldHash;
  j["newHash"] = u.NewHash;
  j["started"] = base::TimeJSON(u.Started);
  j["files"] = strings(u.Files);
  return j;
}

// The init, update and final calls take a key of any length, where the one-shot call wants exactly
// 32 bytes. The 32-byte MAC gives 64 digits; the 65th place holds the closing zero, which the
// returned string leaves out.
std::string hmacHex(std::string_view key, std::string_view body) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(body.data()),
                                body.size());
  crypto_auth_hmacsha256_final(&st, mac);
  char hex[sizeof(mac) * 2 + 1];
  sodium_bin2hex(hex, sizeof(hex), mac, sizeof(mac));
  return std::string(hex, sizeof(mac) * 2);
}

// Members left out of the signed part: rewritten often by the service, and harmless when
// edited (the enforcement pass rebuilds what they describe; the others are statistics or the
// clock's seed, which decides nothing before the clock has synchronised).
constexpr std::string_view kUnsigned[] = {"lockSig",        "originalDns",  "learnedDns",
                                          "firewallExtras", "firewallHash", "trustedAt",
                                          "blockedDay",     "blockedToday"};

base::Status badMember(std::string_view key, std::string_view want) {
  return base::Fail(base::WrapAs(base::Error(base::ErrBadJSON),
                                 fmt::format("json: \"{}\" is not {}", key, want)));
}

// The member `key` when present and not null.
const nlohmann::json* member(const nlohmann::json& j, std::string_view key) {
  const auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

base::Status readAdapters(const nlohmann::json& j, std::map<std::string, AdapterDNS>& out) {
  const auto* m = member(j, "originalDns");
  if (m == nullptr) {
    return {};
  }
  if (!m->is_object()) {
    return badMember("originalDns", "an object");
  }
  for (const auto& [id, a] : m->items()) {
    // A null adapter passes and is kept below as an entry with both DHCP flags false and no
    // servers; a text, number or list fails the whole read.
    if (!a.is_object() && !a.is_null()) {
      return badMember("originalDns", "a map of adapters");
    }
    AdapterDNS dns;
    if (a.is_object()) {
      for (auto st :
           {base::ReadMember(a, "v4dhcp", dns.V4DHCP), base::ReadMember(a, "v4", dns.V4),
            base::ReadMember(a, "v6dhcp", dns.V6DHCP), base::ReadMember(a, "v6", dns.V6)}) {
        if (!st) {
          return st;
        }
      }
    }
    out.emplace(id, std::move(dns));
  }
  return {};
}

// Fills out entry by entry, so a failure leaves the earlier adapters in it; Decode then drops the
// whole record.
base::Status readLearned(const nlohmann::json& j,
                         std::map<std::string, std::vector<std::string>>& out) {
  const auto* m = member(j, "learnedDns");
  if (m == nullptr) {
    return {};
  }
  if (!m->is_object()) {
    return badMember("learnedDns", "an object");
  }
  for (const auto& [id, list] : m->items()) {
    std::vector<std::string> items;
    if (auto st = base::ReadMember(*m, id, items); !st) {
      return st;
    }
    out.emplace(id, std::move(items));
  }
  return {};
}

base::Status readTampers(const nlohmann::json& j, std::map<std::string, std::int64_t>& out) {
  const auto* m = member(j, "tampers");
  if (m == nullptr) {
    return {};
  }
  if (!m->is_object()) {
    return badMember("tampers", "an object");
  }
  for (const auto& [word, n] : m->items()) {
    std::int64_t count = 0;
    if (auto st = base::ReadMember(*m, word, count); !st) {
      return st;
    }
    out.emplace(word, count);
  }
  return {};
}

base::Status readUserBlocks(const nlohmann::json& j, std::vector<UserBlock>& out) {
  const auto* a = member(j, "userBlocks");
  if (a == nullptr) {
    return {};
  }
  if (!a->is_array()) {
    return badMember("userBlocks", "a list");
  }
  // Items keep the file's order, and a domain listed twice stays twice. Unlike a null adapter in
  // readAdapters, a null item is refused.
  for (const auto& item : *a) {
    if (!item.is_object()) {
      return badMember("userBlocks", "a list of objects");
    }
    UserBlock b;
    for (auto st :
         {base::ReadMember(item, "domain", b.Domain), base::ReadMember(item, "at", b.At)}) {
      if (!st) {
        return st;
      }
    }
    out.push_back(std::move(b));
  }
  return {};
}

base::Status readUpdate(const nlohmann::json& j, std::optional<PendingUpdate>& out) {
  const auto* u = member(j, "update");
  if (u == nullptr) {
    return {};
  }
  if (!u->is_object()) {
    return badMember("update", "an object");
  }
  // Filled apart and moved into out only once the six reads succeed, so out never holds half an
  // update.
  PendingUpdate p;
  for (auto st :
       {base::ReadMember(*u, "version", p.Version), base::ReadMember(*u, "seq", p.Seq),
        base::ReadMember(*u, "oldHash", p.OldHash), base::ReadMember(*u, "newHash", p.NewHash),
        base::ReadMember(*u, "started", p.Started), base::ReadMember(*u, "files", p.Files)}) {
    if (!st) {
      return st;
    }
  }
  out = std::move(p);
  return {};
}

base::Status readLock(const nlohmann::json& j, std::optional<lock::State>& out) {
  const auto* l = member(j, "lock");
  if (l == nullptr) {
    return {};
  }
  auto rec = lock::FromJSON(*l);
  if (!rec) {
    return std::unexpected(std::move(rec.error()));
  }
  out = std::move(*rec);
  return {};
}

// The members made of other records: how each is written and read.
struct nested {
  void (*put)(Ordered& j, std::string_view key, const Settings& s);
  // Gets no key: each reader names its member itself, so renaming a nested row means changing the
  // reader too, or the member is written under one name and looked up under another.
  base::Status (*read)(const nlohmann::json& j, Settings& s);
};

// Whether a member is written when it is empty (false, zero, no text, no items): the
// members of the first release always are, the later ones only when set.
enum class empty { written, left };

// One member of the file: its key, where it lives, and whether it is written when empty
// (numbers, texts and lists never are). The table's order is the file's order.
struct field {
  std::string_view key;
  std::variant<bool Settings::*, std::int64_t Settings::*, std::string Settings::*,
               base::Time Settings::*, std::vector<std::string> Settings::*, nested>
      member;
  // A new signed row should keep this default: written when empty, it would add bytes to the
  // signed part of records from older files, and their signatures would no longer match.
  empty whenEmpty = empty::left;
};

// Without a lock the member is left out altogether, while critical writes null for the same
// record.
void putLock(Ordered& j, std::string_view key, const Settings& s) {
  if (s.Lock) {
    j[std::string(key)] = lock::ToJSON(*s.Lock);
  }
}
void putAdapters(Ordered& j, std::string_view key, const Settings& s) {
  if (!s.OriginalDNS.empty()) {
    Ordered m = Ordered::object();
    for (const auto& [id, a] : s.OriginalDNS) {
      m[id] = adapterJSON(a);
    }
    j[std::string(key)] = std::move(m);
  }
}
void putLearned(Ordered& j, std::string_view key, const Settings& s) {
  if (!s.LearnedDNS.empty()) {
    Ordered m = Ordered::object();
    for (const auto& [id, list] : s.LearnedDNS) {
      m[id] = strings(list);
    }
    j[std::string(key)] = std::move(m);
  }
}
void putUserBlocks(Ordered& j, std::string_view key, const Settings& s) {
  if (!s.UserBlocks.empty()) {
    Ordered a = Ordered::array();
    for (const auto& b : s.UserBlocks) {
      a.push_back(Ordered{{"domain", b.Domain}, {"at", base::TimeJSON(b.At)}});
    }
    j[std::string(key)] = std::move(a);
  }
}
void putUpdate(Ordered& j, std::string_view key, const Settings& s) {
  if (s.Update) {
    j[std::string(key)] = updateJSON(*s.Update);
  }
}
void putTampers(Ordered& j, std::string_view key, const Settings& s) {
  if (!s.Tampers.empty()) {
    Ordered m = Ordered::object();
    // std::map walks its words in sorted order, so the signed bytes do not depend on which word
    // was counted first.
    for (const auto& [word, n] : s.Tampers) {
      m[word] = n;
    }
    j[std::string(key)] = std::move(m);
  }
}

// kUnsigned matches these keys by text, so renaming a row listed there in this table alone would
// bring it under the signature.
constexpr field fields[] = {
    {"installed", &Settings::Installed, empty::written},
    {"installedAt", &Settings::InstalledAt, empty::written},
    {"leaseEndsAt", &Settings::LeaseEndsAt, empty::written},
    {"dev", &Settings::Dev, empty::written},
    {"lock",
     nested{putLock, [](const nlohmann::json& j, Settings& s) { return readLock(j, s.Lock); }}},
    {"originalDns",
     nested{putAdapters,
            [](const nlohmann::json& j, Settings& s) { return readAdapters(j, s.OriginalDNS); }}},
    {"learnedDns", nested{putLearned, [](const nlohmann::json& j,
                                         Settings& s) { return readLearned(j, s.LearnedDNS); }}},
    {"firewallExtras", &Settings::FirewallExtras},
    {"firewallHash", &Settings::FirewallHash},
    {"knownDns", &Settings::KnownDNS},
    {"knownDnsReady", &Settings::KnownDNSReady},
    {"userBlocks",
     nested{putUserBlocks,
            [](const nlohmann::json& j, Settings& s) { return readUserBlocks(j, s.UserBlocks); }}},
    {"trustedAt", &Settings::TrustedAt, empty::written},
    {"clockChanges", &Settings::ClockChanges},
    {"lastClockChange", &Settings::LastClockChange, empty::written},
    {"exeHash", &Settings::ExeHash},
    {"releaseSeq", &Settings::ReleaseSeq},
    {"update", nested{putUpdate, [](const nlohmann::json& j,
                                    Settings& s) { return readUpdate(j, s.Update); }}},
    {"listSeq", &Settings::ListSeq},
    {"listDate", &Settings::ListDate},
    {"updateSkipped", &Settings::UpdateSkipped},
    {"lastUpdateVersion", &Settings::LastUpdateVersion},
    {"lastUpdateAt", &Settings::LastUpdateAt, empty::written},
    {"tamperCount", &Settings::TamperCount},
    {"lastTamperAt", &Settings::LastTamperAt, empty::written},
    {"lastTamperWhat", &Settings::LastTamperWhat},
    {"tampers", nested{putTampers, [](const nlohmann::json& j,
                                      Settings& s) { return readTampers(j, s.Tampers); }}},
    {"lockSig", &Settings::LockSig},
    {"taskVersion", &Settings::TaskVersion},
    {"rescueTaskVersion", &Settings::RescueTaskVersion},
    {"installPendingSince", &Settings::InstallPendingSince, empty::written},
    {"blockedDay", &Settings::BlockedDay},
    {"blockedToday", &Settings::BlockedToday},
    {"bypassCount", &Settings::BypassCount},
    {"lastBypassAt", &Settings::LastBypassAt, empty::written},
    {"uninstallTries", &Settings::UninstallTries},
    {"lastUninstallAt", &Settings::LastUninstallAt, empty::written},
    {"pausedSince", &Settings::PausedSince, empty::written},
    {"pauseCount", &Settings::PauseCount},
    {"wrongPasswords", &Settings::WrongPasswords},
    {"wrongPasswordRun", &Settings::WrongPasswordRun},
    {"lastWrongPasswordAt", &Settings::LastWrongPasswordAt},
    {"passwordRetryAt", &Settings::PasswordRetryAt},
    {"installId", &Settings::InstallID},
    {"saveSeq", &Settings::SaveSeq},
    {"road", &Settings::Road},
};

// if constexpr compiles just the branch that fits T, which a plain if could not do: a bool has no
// empty(). The last branch takes texts and lists.
template <typename T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, base::Time>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return v == 0;
  } else {
    return v.empty();
  }
}

// A new member type needs an overload here, a place in the variant of field, and a branch in
// isEmpty unless its empty() fits.
Ordered asJSON(bool v) {
  return v;
}
Ordered asJSON(std::int64_t v) {
  return v;
}
Ordered asJSON(const std::string& v) {
  return v;
}
Ordered asJSON(base::Time v) {
  return base::TimeJSON(v);
}
Ordered asJSON(const std::vector<std::string>& v) {
  return strings(v);
}

// With Installed and KnownDNSReady both false, "installed": false is written because its row says
// so, and "knownDnsReady" is left out; Decode gives false for both.
template <typename T>
void put(Ordered& j, const field& f, const Settings& s, T Settings::*m) {
  const T& v = s.*m;
  if (f.whenEmpty == empty::written || !isEmpty(v)) {
    j[std::string(f.key)] = asJSON(v);
  }
}
// Does not look at f.whenEmpty: the nested put functions decide for themselves, and all of them
// leave an empty value out.
void put(Ordered& j, const field& f, const Settings& s, const nested& n) {
  n.put(j, f.key, s);
}

template <typename T>
base::Status read(const nlohmann::json& j, std::string_view key, Settings& s, T Settings::*m) {
  return base::ReadMember(j, key, s.*m);
}
base::Status read(const nlohmann::json& j, std::string_view, Settings& s, const nested& n) {
  return n.read(j, s);
}

Ordered settingsJSON(const Settings& s) {
  Ordered j = Ordered::object();
  for (const field& f : fields) {
    // The lambda is compiled for each alternative of the variant, so a member type without a
    // fitting put stops the build instead of being skipped at run time.
    std::visit([&](const auto& m) { put(j, f, s, m); }, f.member);
  }
  return j;
}

}  // namespace

std::string Encode(const Settings& s) {
  return base::DumpJSON(settingsJSON(s), 2);
}

// Looks up each table row by key in the parsed object. A member without a row is dropped, so
// decoding and encoding again loses it.
base::Result<Settings> Decode(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
  }
  // The last argument turns exceptions off: bad text comes back as a discarded value, and the test
  // below also refuses valid JSON of another kind, such as [] or 12.
  const auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Fail(base::WrapAs(base::Error(base::ErrBadJSON), "settings: not a JSON object"));
  }
  Settings s;
  for (const field& f : fields) {
    const base::Status st =
        std::visit([&](const auto& m) { return read(j, f.key, s, m); }, f.member);
    // The first bad member ends the read and s is discarded, so no half-read record gets out.
    if (!st) {
      return base::Fail(base::Wrap(st.error(), "settings"));
    }
  }
  return s;
}

// Kept apart from the table, since these bytes must not change if signatures of the first form are
// to match; a new member does not belong here. An empty record has "lock":null and no
// "releaseSeq"; with ReleaseSeq 7 the text ends in "releaseSeq":7}.
std::string critical(const Settings& s) {
  Ordered j = Ordered::object();
  j["installed"] = s.Installed;
  j["installedAt"] = base::TimeJSON(s.InstalledAt);
  j["lock"] = s.Lock ? lock::ToJSON(*s.Lock) : Ordered(nullptr);
  j["exeHash"] = s.ExeHash;
  putInt(j, "releaseSeq", s.ReleaseSeq);
  return base::DumpJSON(j);
}

// Compares the very text signV1 signs; a difference in another member, such as SaveSeq or Road,
// does not show.
bool sameCritical(const Settings& a, const Settings& b) {
  return critical(a) == critical(b);
}

std::string signV1(std::string_view key, const Settings& s) {
  return hmacHex(key, critical(s));
}

base::Result<std::string> NewInstallID() {
  // Must come before randombytes_buf. It may run again: sodium_init returns 1 when the library is
  // already up, so only a negative result is a failure.
  if (sodium_init() < 0) {
    return base::Fail(base::Error("random source: libsodium could not start"));
  }
  unsigned char id[16];
  randombytes_buf(id, sizeof(id));
  char hex[sizeof(id) * 2 + 1];
  sodium_bin2hex(hex, sizeof(hex), id, sizeof(id));
  return std::string(hex, sizeof(id) * 2);
}

std::string signedPart(const Settings& s) {
  Ordered j = Ordered::object();
  j["v"] = SignedVersion;
  Ordered all = settingsJSON(s);
  for (auto& [key, value] : all.items()) {
    // lockSig has to stay out, since a signature cannot cover itself; storing the result of sign
    // in LockSig leaves this text unchanged. Raising BlockedToday from 4 to 5 needs no new
    // signature, raising SaveSeq from 4 to 5 does.
    if (std::find(std::begin(kUnsigned), std::end(kUnsigned), key) == std::end(kUnsigned)) {
      j[key] = std::move(value);
    }
  }
  return base::DumpJSON(j);
}

// InstallID and SaveSeq are covered, so both need their final values before the call.
std::string sign(std::string_view key, const Settings& s) {
  return hmacHex(key, signedPart(s));
}

}  // namespace hushgate::state
