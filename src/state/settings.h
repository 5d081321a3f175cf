// The settings record: all persistent state of the service, one JSON file ("state.json")
// written with two-space indentation, members in a fixed order. Times keep the zone offset
// they were read with, so a loaded record encodes to the same bytes; the signature of the
// critical part depends on that.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "lock/lock.h"

namespace hushgate::state {

// An adapter's DNS settings before protection.
struct AdapterDNS {
  bool V4DHCP = false;
  std::vector<std::string> V4;
  bool V6DHCP = false;
  std::vector<std::string> V6;
  friend bool operator==(const AdapterDNS&, const AdapterDNS&) = default;
};

// A site the user added.
struct UserBlock {
  std::string Domain;
  base::Time At;
  friend bool operator==(const UserBlock&, const UserBlock&) = default;
};

// A program update in progress.
struct PendingUpdate {
  std::string Version;
  std::int64_t Seq = 0;
  std::string OldHash;
  std::string NewHash;
  base::Time Started;
  std::vector<std::string> Files;
  friend bool operator==(const PendingUpdate&, const PendingUpdate&) = default;
};

struct Settings {
  bool Installed = false;
  base::Time InstalledAt;
  base::Time LeaseEndsAt;
  bool Dev = false;
  std::optional<lock::State> Lock;
  std::map<std::string, AdapterDNS> OriginalDNS;
  std::map<std::string, std::vector<std::string>> LearnedDNS;
  std::vector<std::string> FirewallExtras;
  std::string FirewallHash;
  std::vector<std::string> KnownDNS;
  bool KnownDNSReady = false;
  std::vector<UserBlock> UserBlocks;
  base::Time TrustedAt;
  std::int64_t ClockChanges = 0;
  base::Time LastClockChange;
  std::string ExeHash;
  std::int64_t ReleaseSeq = 0;
  std::optional<PendingUpdate> Update;
  std::int64_t ListSeq = 0;
  std::string ListDate;
  std::vector<std::string> UpdateSkipped;
  std::string LastUpdateVersion;
  base::Time LastUpdateAt;
  std::int64_t TamperCount = 0;
  base::Time LastTamperAt;
  std::string LastTamperWhat;
  // Every tampering counted, by its word (as LastTamperWhat names it).
  std::map<std::string, std::int64_t> Tampers;
  std::string LockSig;
  std::int64_t TaskVersion = 0;
  std::int64_t RescueTaskVersion = 0;
  base::Time InstallPendingSince;
  std::string BlockedDay;
  std::int64_t BlockedToday = 0;
  std::int64_t BypassCount = 0;
  base::Time LastBypassAt;
  std::int64_t UninstallTries = 0;
  base::Time LastUninstallAt;
  base::Time PausedSince;
  std::int64_t PauseCount = 0;
  // Wrong partner passwords: all of them, those since the last right one, when the last came
  // (trusted time), and until when no password is checked (trusted time). Written only when
  // set, so that files of releases without them sign and load unchanged.
  std::int64_t WrongPasswords = 0;
  std::int64_t WrongPasswordRun = 0;
  base::Time LastWrongPasswordAt;
  base::Time PasswordRetryAt;
  // The installation that wrote this record: random hex, drawn when an installed record is
  // first signed without one. With InstalledAt it tells a file of this installation from one
  // kept from an earlier one.
  std::string InstallID;
  // How many saves of this installation changed the signed part; tells an older file of the
  // same installation from a newer one.
  std::int64_t SaveSeq = 0;
  // The road in progress that the next process to find it must finish (RoadTeardown), or
  // empty. Signed, so that nobody but the program can start a removal by writing it.
  std::string Road;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Road: protection is being taken off; every protection stays until adapter DNS is given
// back, then everything goes and the record is emptied.
inline constexpr std::string_view RoadTeardown = "teardown";

// The largest settings file there is: a record with every list at its bound stays well below.
// Readers that only look at the file (the watchdog's installed check) read no more.
inline constexpr std::size_t MaxFileSize = std::size_t{1} << 20;

// The file's bytes: indented JSON, two spaces per level, no final line feed.
[[nodiscard]] std::string Encode(const Settings& s);
// Reads the file's bytes (a leading UTF-8 byte-order mark is skipped). Unknown members are
// ignored; absent or null members stay zero. Fails with base::ErrBadJSON (wrapped) on text
// that is not a settings object, or base::ErrBadTime (wrapped) on a malformed time.
[[nodiscard]] base::Result<Settings> Decode(std::string_view bytes);

// A fresh installation identity: 32 lower-case hex digits from the system's random source,
// or the random source's failure.
[[nodiscard]] base::Result<std::string> NewInstallID();

// The version of the signed part that sign() covers; written as its first member "v".
inline constexpr int SignedVersion = 2;

// The compact JSON of the signed part: {"v":2} followed by every member of the file in file
// order, except "lockSig" and the members the service rewrites often that neither weaken
// protection nor erase its evidence ("originalDns", "learnedDns", "firewallExtras",
// "firewallHash", "trustedAt", "blockedDay", "blockedToday"). Members added later are covered.
[[nodiscard]] std::string signedPart(const Settings& s);
// HMAC-SHA256 of the signed part with `key`, as 64 lower-case hex digits.
[[nodiscard]] std::string sign(std::string_view key, const Settings& s);

// The first signed part, which files written before the signed part grew still carry: the
// compact JSON of "installed", "installedAt", "lock" (or null), "exeHash", and "releaseSeq"
// unless 0. It starts with "installed", never with "v", so a signature of one form never
// verifies the other.
[[nodiscard]] std::string critical(const Settings& s);
// Whether two records have the same first signed part, byte for byte.
[[nodiscard]] bool sameCritical(const Settings& a, const Settings& b);
// HMAC-SHA256 of the first signed part.
[[nodiscard]] std::string signV1(std::string_view key, const Settings& s);

}  // namespace hushgate::state
