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
  std::variant<bool Status::*, std::int64_t Status::*, base::Time Status::*, std::string Status::*,
               std::optional<std::int64_t> Status::*, std::map<std::string, std::int64_t> Status::*>
      member;
};

constexpr field fields[] = {
    {"installed", &Status::Installed},
    {"dev", &Status::Dev},
    {"hasLock", &Status::HasLock},
    {"termEndsAt", &Status::TermEndsAt},
    {"hasPartner", &Status::HasPartner},
    {"delayHours", &Status::DelayHours},
    {"delayMinutes", &Status::DelayMinutes},
    {"leaseEndsAt", &Status::LeaseEndsAt},
    {"removalRequestedAt", &Status::RemovalRequestedAt},
    {"delayEndsAt", &Status::DelayEndsAt},
    {"blockedDomains", &Status::BlockedDomains},
    {"installedAt", &Status::InstalledAt},
    {"blockedToday", &Status::BlockedToday},
    {"userBlocks", &Status::UserBlocks},
    {"bypassCount", &Status::BypassCount},
    {"lastBypassAt", &Status::LastBypassAt},
    {"tamperCount", &Status::TamperCount},
    {"lastTamperAt", &Status::LastTamperAt},
    {"lastTamperWhat", &Status::LastTamperWhat},
    {"tampers", &Status::Tampers},
    {"clockChanges", &Status::ClockChanges},
    {"lastClockChange", &Status::LastClockChange},
    {"uninstallTries", &Status::UninstallTries},
    {"lastUninstallAt", &Status::LastUninstallAt},
    {"phase", &Status::Phase},
    {"phaseEndsAt", &Status::PhaseEndsAt},
    {"termMinutes", &Status::TermMinutes},
    {"windowMinutes", &Status::WindowMinutes},
    {"pausedSince", &Status::PausedSince},
    {"pauseCount", &Status::PauseCount},
    {"wrongPasswords", &Status::WrongPasswords},
    {"lastWrongPasswordAt", &Status::LastWrongPasswordAt},
    {"passwordRetryAt", &Status::PasswordRetryAt},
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

ojson ToJSON(const Status& s) {
  ojson j = ojson::object();
  for (const field& f : fields) {
    std::visit([&](auto member) { put(j, f.key, s.*member); }, f.member);
  }
  return j;
}

base::Result<Status> ParseStatus(std::string_view text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return std::unexpected(base::Wrap(base::ErrBadJSON, "status"));
  }
  Status s;
  for (const field& f : fields) {
    base::Status st = std::visit([&](auto member) { return read(j, f.key, s.*member); }, f.member);
    if (!st) {
      return std::unexpected(base::Wrap(std::move(st.error()), "status"));
    }
  }
  return s;
}

}  // namespace hushgate::service
