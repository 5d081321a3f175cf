#include "os/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>

#include <sys/mman.h>

namespace hushgate::os {
namespace {

std::atomic<std::uint64_t> trims{0};
std::atomic<std::uint64_t> released{0};

// A "Vm...: N kB" figure of /proc/self/status, in bytes.
std::uint64_t statusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) {
      return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
  }
  return 0;
}

}  // namespace

MemoryStats ReadMemoryStats() {
  const struct mallinfo2 mi = mallinfo2();
  MemoryStats s;
  s.HeapAlloc = mi.uordblks + mi.hblkhd;
  s.HeapInuse = mi.arena - mi.fordblks + mi.hblkhd;
  s.HeapIdle = mi.fordblks;
  s.HeapReleased = released.load();
  s.Stack = statusBytes("VmStk");
  s.Other = s.HeapInuse - s.HeapAlloc;
  s.Sys = mi.arena + mi.hblkhd + s.Stack;
  s.Trims = trims.load();
  return s;
}

void ReleaseMemory(std::span<const char> readOnly) {
  const std::uint64_t before = statusBytes("VmRSS");
  malloc_trim(0);
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(readOnly.data()) + page - 1) & ~(page - 1);
  const auto end =
      (reinterpret_cast<std::uintptr_t>(readOnly.data()) + readOnly.size()) & ~(page - 1);
  if (end > begin) {
    // File-backed read-only pages: dropping them only means they are read again on use.
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
  const std::uint64_t after = statusBytes("VmRSS");
  if (before > after) {
    released += before - after;
  }
  ++trims;
}

void ReleaseFreeHeap() {
  malloc_trim(0);
}

void ShareOneHeap() {
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace hushgate::os
