// The process's memory as the allocator and the OS see it, and giving freed memory back.
// Used where a large structure has just been built (the block list) and by diagnostics.
#pragma once

#include <cstdint>
#include <span>

namespace hushgate::os {

// Bytes, as near as the platform's allocator can tell them.
struct MemoryStats {
  std::uint64_t HeapAlloc = 0;     // live heap objects
  std::uint64_t HeapInuse = 0;     // heap bytes in use, overhead included
  std::uint64_t HeapIdle = 0;      // free heap bytes still held
  std::uint64_t HeapReleased = 0;  // heap bytes handed back to the OS so far
  std::uint64_t Stack = 0;         // stack in use
  std::uint64_t Other = 0;         // the allocator's own bookkeeping
  std::uint64_t Sys = 0;           // everything obtained from the OS
  std::uint64_t Trims = 0;         // times freed memory was handed back
};

[[nodiscard]] MemoryStats ReadMemoryStats();

// Hands free heap memory back to the OS and drops the resident pages of `readOnly` (data
// compiled into the program that will not be read again soon; it stays readable).
// Thread-safe.
void ReleaseMemory(std::span<const char> readOnly);

// Hands the heap's free pages back to the OS, without touching anything in use. Cheap enough
// to call every few seconds; after a burst of work the allocator otherwise keeps the pages it
// freed resident. Thread-safe.
void ReleaseFreeHeap();

// Has all threads allocate from one heap. glibc otherwise gives threads heaps of their own (up
// to eight per core), each keeping its freed memory resident, which costs a server whose
// threads allocate little per request more memory than it saves in lock waits. Call at the
// start, before other threads allocate. Nothing to do on Windows: threads share the process heap.
void ShareOneHeap();

}  // namespace hushgate::os
