#include "service/status.h"

#include <utility>
#include <variant>

#include "base/json.h"

namespace hushgate::service {
namespace {

using ojson = nlohmann::ordered_json;

// One member of the record: its JSON key and where it lives. The kind of the member decides
// how it is written and read; the table's order is the JSON form's order.
struct field {
  std::string_view key;
  std::variant<bool StatusRecord::*, std::int64_t StatusRecord::*, base::Time StatusRecord::*,
               std::string StatusRecord::*, std::optional<std::int64_t> StatusRecord::*,
               std::map<std::string, std::int64_t> StatusRecord::*>
      member;
};

constexpr field fields[] = {
    {"installed", &StatusRecord::Installed},
    {"dev", &StatusRecord::Dev},
    {"hasLock", &StatusRecord::HasLock},
    {"termEndsAt", &StatusRecord::TermEndsAt},
    {"hasPartner", &StatusRecord::HasPartner},
    {"delayHours", &StatusRecord::DelayHours},
    {"delayMinutes", &StatusRecord::DelayMinutes},
    {"leaseEndsAt", &StatusRecord::LeaseEndsAt},
    {"removalRequestedAt", &StatusRecord::RemovalRequestedAt},
    {"delayEndsAt", &StatusRecord::DelayEndsAt},
    {"blockedDomains", &StatusRecord::BlockedDomains},
    {"installedAt", &StatusRecord::InstalledAt},
    {"blockedToday", &StatusRecord::BlockedToday},
    {"userBlocks", &StatusRecord::UserBlocks},
    {"bypassCount", &StatusRecord::BypassCount},
    {"lastBypassAt", &StatusRecord::LastBypassAt},
    {"tamperCount", &StatusRecord::TamperCount},
    {"lastTamperAt", &StatusRecord::LastTamperAt},
    {"lastTamperWhat", &StatusRecord::LastTamperWhat},
    {"tampers", &StatusRecord::Tampers},
    {"clockChanges", &StatusRecord::ClockChanges},
    {"lastClockChange", &StatusRecord::LastClockChange},
    {"uninstallTries", &StatusRecord::UninstallTries},
    {"lastUninstallAt", &StatusRecord::LastUninstallAt},
    {"phase", &StatusRecord::Phase},
    {"phaseEndsAt", &StatusRecord::PhaseEndsAt},
    {"termMinutes", &StatusRecord::TermMinutes},
    {"windowMinutes", &StatusRecord::WindowMinutes},
    {"pausedSince", &StatusRecord::PausedSince},
    {"pauseCount", &StatusRecord::PauseCount},
    {"wrongPasswords", &StatusRecord::WrongPasswords},
    {"lastWrongPasswordAt", &StatusRecord::LastWrongPasswordAt},
    {"passwordRetryAt", &StatusRecord::PasswordRetryAt},
};

// Writers: flags and numbers always, the rest only when set.
void put(ojson& j, std::string_view key, bool v) {
  j[std::string(key)] = v;
}
void put(ojson& j, std::string_view key, std::int64_t v) {
  j[std::string(key)] = v;
}
void put(ojson& j, std::string_view key, base::Time v) {
  if (!v.IsZero()) {
    j[std::string(key)] = base::TimeJSON(v);
  }
}
void put(ojson& j, std::string_view key, const std::string& v) {
  if (!v.empty()) {
    j[std::string(key)] = v;
  }
}
void put(ojson& j, std::string_view key, const std::optional<std::int64_t>& v) {
  if (v) {
    j[std::string(key)] = *v;
  }
}
void put(ojson& j, std::string_view key, const std::map<std::string, std::int64_t>& v) {
  if (v.empty()) {
    return;
  }
  ojson m = ojson::object();
  for (const auto& [word, n] : v) {
    m[word] = n;
  }
  j[std::string(key)] = std::move(m);
}

// Readers: absent or null members leave the default.
template <typename T>
base::Status read(const nlohmann::json& j, std::string_view key, T& out) {
  return base::ReadMember(j, key, out);
}
base::Status read(const nlohmann::json& j, std::string_view key, std::optional<std::int64_t>& out) {
  std::int64_t n = 0;
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return {};
  }
  if (base::Status st = base::ReadMember(j, key, n); !st) {
    return st;
  }
  out = n;
  return {};
}
base::Status read(const nlohmann::json& j, std::string_view key,
                  std::map<std::string, std::int64_t>& out) {
  const auto it = j.find(key);
  if (it == j.end()) {
    return {};
  }
  if (!it->is_object()) {
    return base::Fail(base::Wrap(base::ErrBadJSON, "status: tampers is not an object"));
  }
  for (const auto& [word, n] : it->items()) {
    std::int64_t count = 0;
    if (base::Status st = base::ReadMember(*it, word, count); !st) {
      return st;
    }
    out.emplace(word, count);
  }
  return {};
}

}  // namespace

ojson ToJSON(const StatusRecord& s) {
  ojson j = ojson::object();
  for (const field& f : fields) {
    std::visit([&](auto member) { put(j, f.key, s.*member); }, f.member);
  }
  return j;
}

base::Result<StatusRecord> ParseStatus(std::string_view text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return std::unexpected(base::Wrap(base::ErrBadJSON, "status"));
  }
  StatusRecord s;
  for (const field& f : fields) {
    base::Status st = std::visit([&](auto member) { return read(j, f.key, s.*member); }, f.member);
    if (!st) {
      return std::unexpected(base::Wrap(std::move(st.error()), "status"));
    }
  }
  return s;
}

}  // namespace hushgate::service
