// Counts heap allocations of the whole benchmark binary: include this header in exactly one
// source file of a benchmark, then read AllocCount() around the measured code.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace hushgate::bench {

inline std::atomic<long long> allocCount{0};
inline long long AllocCount() {
  return allocCount.load(std::memory_order_relaxed);
}

}  // namespace hushgate::bench

void* operator new(std::size_t n) {
  hushgate::bench::allocCount.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
