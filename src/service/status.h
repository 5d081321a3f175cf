// What a client of the control API reads: the API's port and the status record, its JSON form
// and its reader. The client commands and the window include this rather than the API server.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace hushgate::service {

// The control API's port on 127.0.0.1.
inline constexpr int APIPort = 47653;

// The status record. A zero time, an empty text and an absent BlockedToday are left out of
// the JSON form.
struct StatusRecord {
  bool Installed = false;
  bool Dev = false;
  bool HasLock = false;
  base::Time TermEndsAt;
  bool HasPartner = false;
  std::int64_t DelayHours = 0;
  std::int64_t DelayMinutes = 0;  // the whole cool-down in minutes
  base::Time LeaseEndsAt;
  base::Time RemovalRequestedAt;
  base::Time DelayEndsAt;
  std::int64_t BlockedDomains = 0;
  base::Time InstalledAt;
  std::optional<std::int64_t> BlockedToday;
  std::int64_t UserBlocks = 0;
  std::int64_t BypassCount = 0;
  base::Time LastBypassAt;
  std::int64_t TamperCount = 0;
  base::Time LastTamperAt;
  std::string LastTamperWhat;
  // Every tampering counted, by its word; "tampers" in JSON, left out when there is none.
  std::map<std::string, std::int64_t> Tampers;
  std::int64_t ClockChanges = 0;
  base::Time LastClockChange;
  std::int64_t UninstallTries = 0;
  base::Time LastUninstallAt;
  std::string Phase;  // "locked", "cooldown", "open"; empty without a lock
  base::Time PhaseEndsAt;
  std::int64_t TermMinutes = 0;
  std::int64_t WindowMinutes = 0;
  base::Time PausedSince;
  std::int64_t PauseCount = 0;
  // Wrong partner passwords, all of them, and when the last came.
  std::int64_t WrongPasswords = 0;
  base::Time LastWrongPasswordAt;
  // No partner password is checked before this time (set only while that is ahead).
  base::Time PasswordRetryAt;

  friend bool operator==(const StatusRecord&, const StatusRecord&) = default;
};

// The JSON object with members in the record's order, empty ones left out.
[[nodiscard]] nlohmann::ordered_json ToJSON(const StatusRecord& s);
// Reads a status object; unknown members are ignored. base::ErrBadJSON or base::ErrBadTime,
// wrapped.
[[nodiscard]] base::Result<StatusRecord> ParseStatus(std::string_view text);

}  // namespace hushgate::service
