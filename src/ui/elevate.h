// Running the service program elevated from the window: the one-line PowerShell script that
// starts it through the system's elevation prompt, the working folder of one run, and the
// answer read from its result file.
//
// Stateless; safe from any thread. Paths are UTF-8.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "os/system.h"

namespace hushgate::ui {

// The largest result file taken as an answer.
inline constexpr std::size_t MaxResultFile = 64 << 10;
// How long one elevated run may take, the prompt included.
inline constexpr base::Duration ElevatedLimit = std::chrono::minutes(30);

inline constexpr base::Fixed ErrResultTooLarge{"the elevated run's answer is too large"};

// One argument of the elevated program: a command word, or a file path.
struct ElevatedArg {
  std::string Text;
  bool Path = false;
};

// The script that starts `exe` elevated with `args`, hidden, and waits for it; exit status 3
// when elevation is declined or impossible. Every value is a single-quoted literal (quotes
// doubled); a path is given inside its literal as one command-line argument, always in double
// quotes (os::QuoteArg), since Start-Process joins the argument list with blanks.
[[nodiscard]] std::string ElevationScript(std::string_view exe, std::span<const ElevatedArg> args);

// Runs the script through PowerShell (hidden) and waits; its exit status is not looked at.
void RunElevated(os::System& sys, std::string_view exe, std::span<const ElevatedArg> args);

// The outcome told by a result file's content: success for "OK" with white space around it,
// else a plain error of the trimmed text (a coded message in wire form stays decodable).
// Nothing read (no file): `cancelled`. More than MaxResultFile bytes: ErrResultTooLarge.
[[nodiscard]] base::Status ResultOutcome(const base::Result<std::string>& content,
                                         const base::Error& cancelled);
// The file's content, at most MaxResultFile + 1 bytes of it; the system's error when it
// cannot be read.
[[nodiscard]] base::Result<std::string> ReadBounded(os::Files& files, const std::string& path,
                                                    std::size_t max);

// Writes `text` to a new file at `path` that only its owner may read and write (POSIX: mode
// 0600; Windows: the user's temporary folder already keeps others out). The system's error.
[[nodiscard]] base::Status writeOwnerOnly(os::Files& files, const std::string& path,
                                          std::string_view text);

// The script that removes the taskbar pins of `uiExe` from `folder` (empty: the user's
// pinned-taskbar folder): each shortcut to it is unpinned through the shell's verb, or
// deleted when that fails. Both values are single-quoted literals.
[[nodiscard]] std::string UnpinScript(std::string_view uiExe, std::string_view folder);

// The command line (for cmd.exe) of the clean-up that, up to 150 times about 2 s apart, waits
// for `uiExe` to be gone and then deletes the window's per-user folders under `roaming`
// ("Hushgate", "Durudaz", "Hushgate.exe") and `local` ("Hushgate"), stopping once the web
// view's folder is gone. Nothing when a folder is unknown or its name would change what
// cmd.exe runs (a double quote or a percent sign).
[[nodiscard]] std::optional<std::string> ForgetCommand(std::string_view uiExe,
                                                       std::string_view roaming,
                                                       std::string_view local);

// A new folder "hushgate-setup<random>" in `parent`; its path, or the system's error.
[[nodiscard]] base::Result<std::string> MakeWorkFolder(os::Files& files, const std::string& parent);
// Deletes the folder with its content; errors ignored.
void RemoveFolder(os::Files& files, const std::string& path);

}  // namespace hushgate::ui
