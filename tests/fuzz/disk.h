// The settings store's file operations over the real disk, for the fuzz targets that keep a
// settings file: writes and moves through os::Files, the store's own read and no lock.
#pragma once

#include <string>
#include <string_view>

#include "os/files.h"
#include "state/store.h"

namespace hushgate::testsupport {

// `files` must outlive every store given the result.
inline state::Disk DiskThrough(os::Files& files) {
  return {.WriteSynced = [&files](const std::string& p,
                                  std::string_view b) { return files.WriteSynced(p, b); },
          .Replace = [&files](const std::string& from,
                              const std::string& to) { return files.Replace(from, to); },
          .Read = {},
          .Lock = {}};
}

}  // namespace hushgate::testsupport
