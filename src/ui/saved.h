// The user's own sites kept across installs: "saved-sites.txt" (in demo mode
// "saved-sites-demo.txt") in the folder "Hushgate" of the roaming application-data folder,
// one lower-case site per line, at most MaxSaved lines.
//
// Stateless; the file is the only state. Paths are UTF-8.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "os/files.h"

namespace hushgate::ui {

inline constexpr std::size_t MaxSaved = 500;
// The most of the file read: 500 lines of the longest names, and some slack.
inline constexpr std::size_t MaxSavedBytes = 160 << 10;
inline constexpr std::string_view SavedFolder = "Hushgate";
// Where earlier versions kept the file.
inline constexpr std::string_view OldSavedFolder = "Durudaz";

inline constexpr base::Fixed ErrNoAppData{"the roaming application-data folder is not known"};

// The file's path under `appData` (the roaming application-data folder; empty:
// ErrNoAppData). When the file is missing there but exists in the older folder, it is moved
// (the folder made); failures of the move are ignored.
[[nodiscard]] base::Result<std::string> SavedPath(os::Files& files, const std::string& appData,
                                                  bool demo);

// The sites of the text: lines trimmed, empty ones dropped, order kept, at most MaxSaved.
[[nodiscard]] std::vector<std::string> ParseSaved(std::string_view text);
// The file's sites; none when it cannot be read. At most MaxSavedBytes are read.
[[nodiscard]] std::vector<std::string> ReadSaved(os::Files& files, const std::string& path);
// Writes the sites, one per line each ended by a line feed (the folder made if needed; the
// file written to a temporary one that replaces it); an empty list deletes the file (a
// missing file is no error).
[[nodiscard]] base::Status WriteSaved(os::Files& files, const std::string& path,
                                      std::span<const std::string> sites);
// The file's sites, then the current ones: lower-cased and trimmed, empty and repeated ones
// skipped, at most MaxSaved.
[[nodiscard]] std::vector<std::string> MergeSaved(std::span<const std::string> saved,
                                                  std::span<const std::string> current);

}  // namespace hushgate::ui
