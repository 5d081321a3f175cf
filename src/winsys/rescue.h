// What the service asks of the rescue task at start: whether the task's script gave the
// internet back while the service was not running. The task itself, its script and its data
// file are package-internal (internal/rescue.h).
//
// Stateless; safe to call from any thread.
#pragma once

#include "os/files.h"
#include "winsys/paths.h"

namespace hushgate::winsys {

// Deletes the rescue script's notes ("rescue-acted.json", then "rescue-misses.txt") and
// answers whether the first one was there, that is whether the script had acted. The notes
// are only looked at, never read: anyone able to write the data folder controls their content.
[[nodiscard]] bool TakeRescueNote(os::Files& files, const Paths& paths);

}  // namespace hushgate::winsys
