// File helpers of the Windows integration: hashing, copying, comparing, and closing the
// program and data folders to everyone but the local system account. Every file operation
// goes through os::Files.
//
// Stateless; safe to call from any thread. Paths are UTF-8.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "os/system.h"
#include "winsys/paths.h"

namespace hushgate::winsys {

// The file information of `path` can be read.
[[nodiscard]] bool fileExists(os::Files& files, const std::string& path);
// A registry error that means the key or value is not there.
[[nodiscard]] bool isNotExist(const base::Error& err);
// The SHA-256 of the file's bytes as 64 lower-case hex digits; "" when it cannot be read.
[[nodiscard]] std::string sha256File(os::Files& files, const std::string& path);
// Copies `source` over `target` unless both name the same file: written to "<target>.new",
// then moved over the target, so that a failure leaves the target untouched.
[[nodiscard]] base::Status copyFile(os::Files& files, const std::string& source,
                                    const std::string& target);
// Makes the target's folder with its parents, then copyFile.
[[nodiscard]] base::Status copyInto(os::Files& files, const std::string& source,
                                    const std::string& target);
enum class Same { No, Yes };
// Whether `a` and `b` name one file. An error for `a` is returned; `b` missing is Same::No.
[[nodiscard]] base::Result<Same> sameFile(os::Files& files, const std::string& a,
                                          const std::string& b);
[[nodiscard]] bool sameList(std::span<const std::string> a, std::span<const std::string> b);

// Resets both folders' permissions (each only if it exists, errors ignored), then gives the
// local system account full control of both, users and administrators read-and-run of the
// program folder, and nobody else the data folder; `dev` gives administrators full control
// of both. Returns the first failing step's error.
[[nodiscard]] base::Status lockDownFiles(os::System& sys, const Paths& paths, bool dev);
// The folder's access list in SDDL form, as Get-Acl gives it. The script's error.
[[nodiscard]] base::Result<std::string> folderSDDL(os::System& sys, const std::string& dir);
// Whether `sddl` is a folder closed as lockDownFiles (not dev) leaves it: protected from
// inheritance, allowing only the local system account, and for the program folder also
// read-and-run to users and administrators.
[[nodiscard]] bool closedSDDL(std::string_view sddl, bool program);
// Both folders closed so; false also when an access list cannot be read.
[[nodiscard]] bool filesLockedDown(os::System& sys, const Paths& paths);

}  // namespace hushgate::winsys
