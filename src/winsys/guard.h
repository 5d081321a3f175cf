// The guard copy: a byte-for-byte copy of the service program in the data folder, and the
// SHA-256 the program file should have (Settings::ExeHash). Whichever of the two files
// still has that hash is copied over the other, so deleting or replacing the program file
// does not switch protection off for long.
//
// No state of its own; blocks while it hashes and copies. EnsureGuard runs inside the
// enforcement pass's settings update; RestoreProgram in the watchdog's own process.
#pragma once

#include <string>

#include "base/error.h"
#include "os/system.h"
#include "state/settings.h"
#include "winsys/paths.h"

namespace hushgate::winsys {

// Compares the program file and the guard copy with s.ExeHash and puts the right one back:
// with no hash recorded, records the program file's and makes the copy (no word); a guard
// copy without the hash is made again from the program file (TamperGuardCopy), except while a
// program update is in progress; a program file without it is restored from the guard copy
// (TamperProgramFile). Returns the word for what was fixed, "" for nothing. Errors: the copy's.
[[nodiscard]] base::Result<std::string> EnsureGuard(os::System& sys, const Paths& p,
                                                    state::Settings& s);

// For the watchdog: copies the guard copy over the program file when only the guard copy
// has the recorded hash. True when that copy was made and worked; false in every other case
// (settings unreadable, not installed, no hash recorded, nothing to restore, copy failed).
[[nodiscard]] bool RestoreProgram(os::System& sys, const Paths& p);

}  // namespace hushgate::winsys
