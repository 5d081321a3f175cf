#include "state/settings.h"

#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <limits>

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

// Members that the file leaves out when empty.
void putString(Ordered& j, const char* key, const std::string& v) {
  if (!v.empty()) {
    j[key] = v;
  }
}
void putInt(Ordered& j, const char* key, std::int64_t v) {
  if (v != 0) {
    j[key] = v;
  }
}
void putBool(Ordered& j, const char* key, bool v) {
  if (v) {
    j[key] = true;
  }
}
// A time member written only when set (members added after the first release).
void putTime(Ordered& j, const char* key, base::Time t) {
  if (!t.IsZero()) {
    j[key] = base::TimeJSON(t);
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

Ordered settingsJSON(const Settings& s) {
  Ordered j = Ordered::object();
  j["installed"] = s.Installed;
  j["installedAt"] = base::TimeJSON(s.InstalledAt);
  j["leaseEndsAt"] = base::TimeJSON(s.LeaseEndsAt);
  j["dev"] = s.Dev;
  if (s.Lock) {
    j["lock"] = lock::ToJSON(*s.Lock);
  }
  if (!s.OriginalDNS.empty()) {
    Ordered m = Ordered::object();
    for (const auto& [id, a] : s.OriginalDNS) {
      m[id] = adapterJSON(a);
    }
    j["originalDns"] = std::move(m);
  }
  if (!s.LearnedDNS.empty()) {
    Ordered m = Ordered::object();
    for (const auto& [id, list] : s.LearnedDNS) {
      m[id] = strings(list);
    }
    j["learnedDns"] = std::move(m);
  }
  putStrings(j, "firewallExtras", s.FirewallExtras);
  putString(j, "firewallHash", s.FirewallHash);
  putStrings(j, "knownDns", s.KnownDNS);
  putBool(j, "knownDnsReady", s.KnownDNSReady);
  if (!s.UserBlocks.empty()) {
    Ordered a = Ordered::array();
    for (const auto& b : s.UserBlocks) {
      a.push_back(Ordered{{"domain", b.Domain}, {"at", base::TimeJSON(b.At)}});
    }
    j["userBlocks"] = std::move(a);
  }
  j["trustedAt"] = base::TimeJSON(s.TrustedAt);
  putInt(j, "clockChanges", s.ClockChanges);
  j["lastClockChange"] = base::TimeJSON(s.LastClockChange);
  putString(j, "exeHash", s.ExeHash);
  putInt(j, "releaseSeq", s.ReleaseSeq);
  if (s.Update) {
    j["update"] = updateJSON(*s.Update);
  }
  putInt(j, "listSeq", s.ListSeq);
  putString(j, "listDate", s.ListDate);
  putStrings(j, "updateSkipped", s.UpdateSkipped);
  putString(j, "lastUpdateVersion", s.LastUpdateVersion);
  j["lastUpdateAt"] = base::TimeJSON(s.LastUpdateAt);
  putInt(j, "tamperCount", s.TamperCount);
  j["lastTamperAt"] = base::TimeJSON(s.LastTamperAt);
  putString(j, "lastTamperWhat", s.LastTamperWhat);
  if (!s.Tampers.empty()) {
    Ordered m = Ordered::object();
    for (const auto& [word, n] : s.Tampers) {
      m[word] = n;
    }
    j["tampers"] = std::move(m);
  }
  putString(j, "lockSig", s.LockSig);
  putInt(j, "taskVersion", s.TaskVersion);
  putInt(j, "rescueTaskVersion", s.RescueTaskVersion);
  j["installPendingSince"] = base::TimeJSON(s.InstallPendingSince);
  putString(j, "blockedDay", s.BlockedDay);
  putInt(j, "blockedToday", s.BlockedToday);
  putInt(j, "bypassCount", s.BypassCount);
  j["lastBypassAt"] = base::TimeJSON(s.LastBypassAt);
  putInt(j, "uninstallTries", s.UninstallTries);
  j["lastUninstallAt"] = base::TimeJSON(s.LastUninstallAt);
  j["pausedSince"] = base::TimeJSON(s.PausedSince);
  putInt(j, "pauseCount", s.PauseCount);
  putInt(j, "wrongPasswords", s.WrongPasswords);
  putInt(j, "wrongPasswordRun", s.WrongPasswordRun);
  putTime(j, "lastWrongPasswordAt", s.LastWrongPasswordAt);
  putTime(j, "passwordRetryAt", s.PasswordRetryAt);
  putString(j, "installId", s.InstallID);
  putInt(j, "saveSeq", s.SaveSeq);
  putString(j, "road", s.Road);
  return j;
}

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

}  // namespace

void CountTamper(Settings& s, std::string_view word, base::Time now) {
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  if (s.TamperCount < most) {
    ++s.TamperCount;
  }
  std::int64_t& kind = s.Tampers[std::string(word)];
  if (kind < most) {
    ++kind;
  }
  s.LastTamperAt = now;
  s.LastTamperWhat = std::string(word);
}

std::string Encode(const Settings& s) {
  return base::DumpJSON(settingsJSON(s), 2);
}

base::Result<Settings> Decode(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
  }
  const auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Fail(base::WrapAs(base::Error(base::ErrBadJSON), "settings: not a JSON object"));
  }
  Settings s;
  const base::Status steps[] = {
      base::ReadMember(j, "installed", s.Installed),
      base::ReadMember(j, "installedAt", s.InstalledAt),
      base::ReadMember(j, "leaseEndsAt", s.LeaseEndsAt),
      base::ReadMember(j, "dev", s.Dev),
      readLock(j, s.Lock),
      readAdapters(j, s.OriginalDNS),
      readLearned(j, s.LearnedDNS),
      base::ReadMember(j, "firewallExtras", s.FirewallExtras),
      base::ReadMember(j, "firewallHash", s.FirewallHash),
      base::ReadMember(j, "knownDns", s.KnownDNS),
      base::ReadMember(j, "knownDnsReady", s.KnownDNSReady),
      readUserBlocks(j, s.UserBlocks),
      base::ReadMember(j, "trustedAt", s.TrustedAt),
      base::ReadMember(j, "clockChanges", s.ClockChanges),
      base::ReadMember(j, "lastClockChange", s.LastClockChange),
      base::ReadMember(j, "exeHash", s.ExeHash),
      base::ReadMember(j, "releaseSeq", s.ReleaseSeq),
      readUpdate(j, s.Update),
      base::ReadMember(j, "listSeq", s.ListSeq),
      base::ReadMember(j, "listDate", s.ListDate),
      base::ReadMember(j, "updateSkipped", s.UpdateSkipped),
      base::ReadMember(j, "lastUpdateVersion", s.LastUpdateVersion),
      base::ReadMember(j, "lastUpdateAt", s.LastUpdateAt),
      base::ReadMember(j, "tamperCount", s.TamperCount),
      base::ReadMember(j, "lastTamperAt", s.LastTamperAt),
      base::ReadMember(j, "lastTamperWhat", s.LastTamperWhat),
      readTampers(j, s.Tampers),
      base::ReadMember(j, "lockSig", s.LockSig),
      base::ReadMember(j, "taskVersion", s.TaskVersion),
      base::ReadMember(j, "rescueTaskVersion", s.RescueTaskVersion),
      base::ReadMember(j, "installPendingSince", s.InstallPendingSince),
      base::ReadMember(j, "blockedDay", s.BlockedDay),
      base::ReadMember(j, "blockedToday", s.BlockedToday),
      base::ReadMember(j, "bypassCount", s.BypassCount),
      base::ReadMember(j, "lastBypassAt", s.LastBypassAt),
      base::ReadMember(j, "uninstallTries", s.UninstallTries),
      base::ReadMember(j, "lastUninstallAt", s.LastUninstallAt),
      base::ReadMember(j, "pausedSince", s.PausedSince),
      base::ReadMember(j, "pauseCount", s.PauseCount),
      base::ReadMember(j, "wrongPasswords", s.WrongPasswords),
      base::ReadMember(j, "wrongPasswordRun", s.WrongPasswordRun),
      base::ReadMember(j, "lastWrongPasswordAt", s.LastWrongPasswordAt),
      base::ReadMember(j, "passwordRetryAt", s.PasswordRetryAt),
      base::ReadMember(j, "installId", s.InstallID),
      base::ReadMember(j, "saveSeq", s.SaveSeq),
      base::ReadMember(j, "road", s.Road),
  };
  for (const auto& st : steps) {
    if (!st) {
      return base::Fail(base::Wrap(st.error(), "settings"));
    }
  }
  return s;
}

std::string critical(const Settings& s) {
  Ordered j = Ordered::object();
  j["installed"] = s.Installed;
  j["installedAt"] = base::TimeJSON(s.InstalledAt);
  j["lock"] = s.Lock ? lock::ToJSON(*s.Lock) : Ordered(nullptr);
  j["exeHash"] = s.ExeHash;
  putInt(j, "releaseSeq", s.ReleaseSeq);
  return base::DumpJSON(j);
}

bool sameCritical(const Settings& a, const Settings& b) {
  return critical(a) == critical(b);
}

std::string signV1(std::string_view key, const Settings& s) {
  return hmacHex(key, critical(s));
}

base::Result<std::string> NewInstallID() {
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
    if (std::find(std::begin(kUnsigned), std::end(kUnsigned), key) == std::end(kUnsigned)) {
      j[key] = std::move(value);
    }
  }
  return base::DumpJSON(j);
}

std::string sign(std::string_view key, const Settings& s) {
  return hmacHex(key, signedPart(s));
}

}  // namespace hushgate::state
