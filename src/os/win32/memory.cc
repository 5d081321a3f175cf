/*
 * Reports the process's memory use and shrinks its working set on request. ReleaseMemory measures
 * the working set before and after the trim and adds the drop to atomic totals, which
 * ReadMemoryStats returns beside fresh counters.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include "os/memory.h"

#include <windows.h>

#include <psapi.h>

#include <atomic>

namespace hushgate::os {
namespace {

std::atomic<std::uint64_t> trims{0};
std::atomic<std::uint64_t> released{0};

PROCESS_MEMORY_COUNTERS_EX counters() {
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof pmc;
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc),
                       sizeof pmc);
  return pmc;
}

}  // namespace

MemoryStats ReadMemoryStats() {
  const PROCESS_MEMORY_COUNTERS_EX pmc = counters();
  MemoryStats s;
  s.HeapAlloc = pmc.PrivateUsage;
  s.HeapInuse = pmc.PrivateUsage;
  s.HeapReleased = released.load();
  s.Sys = pmc.PagefileUsage;
  s.Trims = trims.load();
  return s;
}

void ReleaseMemory(std::span<const char> /*readOnly: trimming the working set covers it*/) {
  const SIZE_T before = counters().WorkingSetSize;
  HeapCompact(GetProcessHeap(), 0);
  SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
  const SIZE_T after = counters().WorkingSetSize;
  // Both sizes are unsigned, so a working set that grew meanwhile would wrap the total: 50 MB down
  // to 20 MB adds 30 MB, 20 up to 50 adds nothing.
  if (before > after) {
    released += before - after;
  }
  ++trims;
}

void ReleaseFreeHeap() {
  HeapCompact(GetProcessHeap(), 0);
}

void ShareOneHeap() {}

}  // namespace hushgate::os
