// The file work of a program update: fetching the small signed documents, downloading a
// release's files into the staging folder (hashed while they stream), swapping them into the
// install folder with backups, putting the backups back, and tidying up. Every file operation
// goes through os::Files, every request through an os::HttpClient made with the redirect rule
// below; the decisions around them (when, whether, what is recorded) belong to the callers.
//
// The folders: `Folders::Install` holds the program files; `Staging` the files of the release
// being installed, as downloaded ("name.part" while a download runs); `Previous` the backups of
// the installed files that a release replaces. In the install folder, "name.new" is the copy
// about to be moved into place, "name.old" an installed file moved aside by a swap, "name.bad"
// a new file moved aside by a restore.
//
// Thread safety: the functions keep no state; the folders must not be used by two callers at
// once (the service's update loop and the watchdog's rollback never overlap: the rollback
// stops the service before it cleans up).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "os/files.h"
#include "os/http_client.h"
#include "release/release.h"

namespace hushgate::selfupdate {

// The update loop's timing.
inline constexpr base::Duration FirstCheck = std::chrono::seconds(90);
inline constexpr base::Duration CheckEvery = std::chrono::hours(6);
inline constexpr base::Duration CheckJitter =
    std::chrono::minutes(30);  // 0 to this, anew each time
inline constexpr base::Duration WaitNotInstalled = std::chrono::minutes(5);
inline constexpr base::Duration WaitPending = std::chrono::seconds(20);
inline constexpr base::Duration CheckDeadline = std::chrono::minutes(15);
// Clients: the release document's and the file downloads' time-outs.
inline constexpr std::chrono::milliseconds DocumentTimeout{30'000};
inline constexpr std::chrono::milliseconds FileTimeout{600'000};
inline constexpr int MaxRedirects = 3;
// The staged program's self-test, the confirmation and the rollback.
inline constexpr base::Duration StagedTestLimit = std::chrono::seconds(20);
inline constexpr base::Duration ConfirmAfter = std::chrono::seconds(180);
inline constexpr base::Duration RollbackAfter = std::chrono::seconds(480);
// A pending update whose start lies further ahead than this: the PC clock was turned back.
inline constexpr base::Duration ClockBackLimit = std::chrono::hours(1);
inline constexpr int RenameAttempts = 20;
inline constexpr base::Duration RenamePause = std::chrono::seconds(1);

inline constexpr std::string_view PartSuffix = ".part";
inline constexpr std::string_view NewSuffix = ".new";
inline constexpr std::string_view OldSuffix = ".old";
inline constexpr std::string_view BadSuffix = ".bad";

// Redirect refusals (texts "too many redirects" and "redirect to <host> refused").
inline constexpr base::Fixed ErrTooManyRedirects{"too many redirects"};
inline constexpr base::Fixed ErrRedirectRefused{"redirect refused"};
// An address off the allowed origins ("<address> is not one of our addresses").
inline constexpr base::Fixed ErrNotOurs{"not one of our addresses"};
// A status other than 200 ("<address>: HTTP <status>", a download's "HTTP <status>").
inline constexpr base::Fixed ErrStatus{"unexpected HTTP status"};
inline constexpr base::Fixed ErrTooLarge{"answer too large"};
// A download's length or digest differs from the release's ("size N, expected M").
inline constexpr base::Fixed ErrSize{"wrong size"};
inline constexpr base::Fixed ErrDigest{"SHA-256 does not match"};

// Waits between attempts; empty: base::Pause.
using Pause = std::function<void(base::Duration)>;

struct Folders {
  std::string Install;
  std::string Staging;
  std::string Previous;
};

// The redirect rule of both update clients: the fourth redirect is refused as too many, and
// one to an address that release::AllowedURL refuses as "redirect to <host> refused".
[[nodiscard]] os::RedirectRule RedirectRule();
// Options of an update client: the time-out, the redirect rule, bodies up to `maxBody` bytes.
[[nodiscard]] os::HttpOptions ClientOptions(std::chrono::milliseconds timeout, std::size_t maxBody);

// Fetches a small document: the address must be allowed (ErrNotOurs), the status 200
// (ErrStatus), the body at most `maxSize` bytes (ErrTooLarge); a transport error is returned as
// it is. The client must take bodies of at least maxSize + 1 bytes.
[[nodiscard]] base::Result<std::string> Get(const os::HttpClient& client, const std::string& url,
                                            std::size_t maxSize,
                                            std::chrono::steady_clock::time_point deadline,
                                            std::stop_token stop = {});

// Deletes the staging folder, makes it again and downloads every file of the release into it,
// in the release's order. At the first failure the staging folder is deleted and the error is
// "<name>: <failure>". The client must take bodies of release::MaxFileSize + 1 bytes.
[[nodiscard]] base::Status Download(os::Files& files, const os::HttpClient& client,
                                    const release::Manifest& m, const std::string& staging,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::stop_token stop = {});
// One file: written to "name.part" and into a SHA-256 as it arrives, at most size + 1 bytes
// read, then checked (ErrSize, ErrDigest) and renamed to its name. ErrNotOurs, ErrStatus, a
// transport or file error otherwise.
[[nodiscard]] base::Status downloadOne(os::Files& files, const os::HttpClient& client,
                                       const release::File& f, const std::string& staging,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::stop_token stop);

// The SHA-256 of the file as 64 lower-case hexadecimal digits; empty on any error.
[[nodiscard]] std::string FileHash(os::Files& files, const std::string& path);
// Copies `from` to `to` (created or truncated), flushed to disk before it is closed.
[[nodiscard]] base::Status copyFile(os::Files& files, const std::string& from,
                                    const std::string& to);

// Puts the staged files of `names` into the install folder, keeping backups in the previous
// folder (made anew). Nothing installed changes unless every backup and every "name.new" was
// written; a failure while replacing puts the files already replaced back. No "name.new" is
// left behind either way. Errors: "<name> is not installed: ...", "backup of <name>: ...",
// "copy of new <name>: ...", "move <name> aside: ...", "put new <name> in place: ...".
[[nodiscard]] base::Status Swap(os::Files& files, const Folders& dirs,
                                std::span<const std::string> names, const Pause& pause = {});
// Renames, trying up to RenameAttempts times RenamePause apart; gives up at once when the
// source is gone. The last error.
[[nodiscard]] base::Status renameRetry(os::Files& files, const std::string& from,
                                       const std::string& to, const Pause& pause = {});
// For `names` in reverse order: deletes the name and renames "name.old" back to it.
void undo(os::Files& files, const std::string& install, std::span<const std::string> names);
// Deletes "name<suffix>" of every name in the install folder (errors ignored).
void cleanupSuffix(os::Files& files, const std::string& install, std::span<const std::string> names,
                   std::string_view suffix);
// Puts each backup of the previous folder back in place, going on after a failure; the new
// file is moved aside as "name.bad". The item failures joined by "; ".
[[nodiscard]] base::Status Restore(os::Files& files, const std::string& install,
                                   const std::string& previous, std::span<const std::string> names,
                                   const Pause& pause = {});
// Deletes "name.old", "name.bad" and "name.new" of each name in the install folder, then each
// folder with all it holds (errors ignored).
void Cleanup(os::Files& files, const std::string& install, std::span<const std::string> names,
             std::span<const std::string> folders);

}  // namespace hushgate::selfupdate
