// The window's update notice: whether the product web site publishes a newer version than this
// window's, from the small unsigned document "/latest.json", asked at most once a day per user
// and kept in the per-user cache file "update-check.json". The window never downloads anything
// itself: the notice only carries the address the page offers to the browser.
//
// Stateless; the cache file is the only state. Paths are UTF-8. Every function may run on any
// thread (two windows of one user at once at worst write the same cache twice).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"
#include "os/files.h"
#include "os/http_client.h"
#include "os/process.h"

namespace hushgate::ui {

// A cached answer younger than this is used without asking the site.
inline constexpr base::Duration UpdateCacheAge = std::chrono::hours(24);
inline constexpr std::chrono::milliseconds UpdateTimeout{5'000};
// The most of the site's answer read, and the largest document accepted.
inline constexpr std::size_t MaxLatestBody = 32'768;
inline constexpr std::size_t MaxLatestDocument = 16'384;
inline constexpr std::size_t MaxLatestNotes = 200;  // bytes
// The most of the cache file read: a larger one counts as no cache. Room for an accepted
// document written back with every character escaped.
inline constexpr std::size_t MaxUpdateCache = 8 * MaxLatestDocument;
inline constexpr std::string_view UpdateCacheFolder = "Hushgate";
inline constexpr std::string_view UpdateCacheName = "update-check.json";
inline constexpr std::string_view NoticeAvailable = "available";

inline constexpr base::Fixed ErrLatestTooLarge{"manifest too large"};

// The document: what the site publishes as the newest version.
struct LatestVersion {
  std::string Version;
  std::string BuildDate;    // YYYY-MM-DD
  std::string DownloadURL;  // on the product web site
  std::string Notes;        // at most MaxLatestNotes bytes
};

// What the page is told. State is NoticeAvailable or empty (nothing to show).
struct UpdateNotice {
  std::string State;
  std::string Version;
  std::string DownloadURL;
  std::string Notes;
};
// The notice as the page gets it: {"state", "version", "downloadUrl", "notes"}, the last three
// left out when empty.
[[nodiscard]] nlohmann::ordered_json NoticeJSON(const UpdateNotice& n);

// "/latest.json" on the product web site (a test build's local site when one is set).
[[nodiscard]] std::string LatestURL();
// Options of the client that asks it: the time-out, the update clients' redirect rule, and a
// body cap that lets MaxLatestBody bytes through.
[[nodiscard]] os::HttpOptions UpdateClientOptions();

// The cache file: in the folder "Hushgate" of LOCALAPPDATA, or, when that is not set, of the
// system's per-user cache folder (XDG_CACHE_HOME, else HOME/.cache). Empty when none is known.
[[nodiscard]] std::string updateCachePath(os::Process& proc);

// The document checked: at most MaxLatestDocument bytes ("manifest too large"), a JSON object
// (other members ignored) whose version is a version ("bad version %q"), buildDate a date
// ("bad build date %q") and downloadUrl an allowed address on the product web site ("download
// link must start with " and the site's origin with its closing slash). Notes are cut to at
// most MaxLatestNotes bytes, never inside a character.
[[nodiscard]] base::Result<LatestVersion> parseLatest(std::string_view doc);

// GET of `url` (header User-Agent "Hushgate"): the transport's error, an error for a status
// other than 200 or a body over MaxLatestBody bytes, else the parser's answer.
[[nodiscard]] base::Result<LatestVersion> fetchManifest(const os::HttpClient& client,
                                                        const std::string& url);

// The newest version known: the cached one while it is younger than UpdateCacheAge and not
// dated after `now` (a clock turned back); otherwise fetched and, when that succeeds, cached
// with the time `now` (errors of writing ignored). When the fetch fails, the cached one of any
// age. Nothing when neither exists. An unreadable, oversized or invalid cache counts as none;
// an empty `cachePath` means no cache.
[[nodiscard]] std::optional<LatestVersion> latestManifest(os::Files& files,
                                                          const os::HttpClient& client,
                                                          const std::string& url,
                                                          const std::string& cachePath,
                                                          base::Time now);

// The notice for a window of version `current`: available when the record's version is newer.
[[nodiscard]] UpdateNotice UpdateFor(const LatestVersion& latest, std::string_view current);

}  // namespace hushgate::ui
