// A settings store over the real disk in a fresh temporary folder, for tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "os/files.h"
#include "state/store.h"

namespace hushgate::testsupport {

// An empty folder under the temporary folder, named after `prefix`, the process and the
// running test.
[[nodiscard]] std::filesystem::path FreshDir(std::string_view prefix);

// A store without vault for "state.json" in `dir`, writing through `files` (which must
// outlive it).
[[nodiscard]] std::unique_ptr<state::Store> NewFileStore(const std::filesystem::path& dir,
                                                         os::Files& files);

}  // namespace hushgate::testsupport
