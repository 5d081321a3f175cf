// The fuzz targets' invariant check.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>

// Stops the run, naming the invariant that failed, so that libFuzzer keeps the input.
inline void check(bool ok, std::source_location at = std::source_location::current()) {
  if (!ok) {
    std::fprintf(stderr, "invariant failed at %s:%u\n", at.file_name(), at.line());
    std::abort();
  }
}
