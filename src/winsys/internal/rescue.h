// The rescue task: a scheduled PowerShell script, shipped inside the program, that gives the
// PC its internet back when the program disappears or its filter stops answering, and the
// data file "rescue.json" that tells it the lock's end and the adapters' DNS settings from
// before the install. Here the service writes and checks both; the task itself is defined and
// registered in internal/tasks.h.
//
// Stateless; safe to call from any thread. Functions that run tools block until they end.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "os/system.h"
#include "state/settings.h"
#include "winsys/paths.h"
#include "winsys/rescue.h"

namespace hushgate::winsys {

// How long the script stays idle after an install wrote its data: the service does not exist
// yet.
inline constexpr base::Duration rescueGrace = std::chrono::minutes(3);
// The lock end a development install reports: its install time plus this.
inline constexpr base::Duration devLockHorizon = std::chrono::minutes(30);
// The notes the script leaves in the data folder.
inline constexpr std::string_view rescueActedNote = "rescue-acted.json";
inline constexpr std::string_view rescueMissesNote = "rescue-misses.txt";

// The script text, exactly as shipped ("rescue.ps1"; 7-bit ASCII).
[[nodiscard]] std::string_view rescueScript();

// One adapter's DNS settings from before the install, for the script.
struct rescueAdapter {
  std::string GUID{};
  bool V4DHCP = false;
  std::vector<std::string> V4{};
  bool V6DHCP = false;
  std::vector<std::string> V6{};
  std::vector<std::string> Learned{};
  friend bool operator==(const rescueAdapter&, const rescueAdapter&) = default;
};

// The content of "rescue.json".
struct rescueData {
  std::int64_t Version = 1;
  std::int64_t GraceUntilUnix = 0;  // 0: no grace period
  std::int64_t LockEndsAtUnix = 0;  // 0: no lock end
  std::vector<rescueAdapter> Adapters{};
  friend bool operator==(const rescueData&, const rescueData&) = default;
};

// The end the script waits for before it gives the original settings back: in a development
// install InstalledAt + devLockHorizon; else the lock's term end, or the test lease's end when
// that is set and there is no term end or the lease ends earlier. Zero for none.
[[nodiscard]] base::Time lockEndsAt(const state::Settings& st);

// How the rescue data is written.
struct RescueOptions {
  // A grace period of rescueGrace from now, in which the script stays idle (an install
  // writes the data before the service exists).
  bool Grace = false;
};

// The data for the script: with `opts.Grace`, a grace period of rescueGrace from `now`; one entry
// per adapter key of OriginalDNS or LearnedDNS, sorted by key as bytes.
[[nodiscard]] rescueData buildRescueData(const state::Settings& st, RescueOptions opts,
                                         base::Time now);
// The JSON text of the data: two blanks per level, members in a fixed order, no final line
// break.
[[nodiscard]] std::string encodeRescueData(const rescueData& data);

// Writes the script when it is missing or differs from rescueScript in any byte (error
// "write rescue script: ..."), and "rescue.json" (through a ".tmp" file and a replacing move)
// when its content changed; the time is the PC clock's. Folder, write and move errors are
// returned.
[[nodiscard]] base::Status writeRescueFiles(os::System& sys, const Paths& paths,
                                            const state::Settings& st, RescueOptions opts);

// The script file equals rescueScript byte for byte and "rescue.json" exists.
[[nodiscard]] bool rescueFilesOK(os::Files& files, const Paths& paths);
// The paths of the acted note and the misses note, in this order.
[[nodiscard]] std::array<std::string, 2> rescueNotes(const Paths& paths);

}  // namespace hushgate::winsys
