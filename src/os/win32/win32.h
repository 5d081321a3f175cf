// Shared helpers of the Win32 implementations: the mapping of system error codes to the fixed
// errors of os/errors.h, and owners of system handles (UTF-8 and UTF-16: os/wide.h).
#pragma once

#include "os/windows.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "os/wide.h"

namespace hushgate::os::win32 {

// The system's text for an error code, without the trailing line break.
[[nodiscard]] std::string SystemText(DWORD code);
// "<op> <object>: <text> (error <code>)" wrapping the fixed error that fits `code`.
[[nodiscard]] base::Error SystemError(std::string_view op, std::string_view object, DWORD code);

// Owns one handle that `Close` ends (CloseHandle, CloseServiceHandle, WinHttpCloseHandle...).
// Both nullptr and INVALID_HANDLE_VALUE mean none, as functions return either on failure.
template <typename H, auto Close>
class Owned {
 public:
  Owned() = default;
  explicit Owned(H h) : h_(h) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : h_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.release();
    }
    return *this;
  }
  ~Owned() { reset(); }

  H get() const { return h_; }
  explicit operator bool() const { return valid(h_); }
  // For functions that return the handle through a pointer; closes the one held first.
  H* put() {
    reset();
    return &h_;
  }
  // Gives up ownership without closing.
  H release() { return std::exchange(h_, H{}); }
  void reset() { (void)close(); }
  // Closes now and reports whether the system did (a delayed write error can surface here).
  bool close() {
    const H h = release();
    return !valid(h) || Close(h);
  }

 private:
  static bool valid(H h) {
    if constexpr (std::is_same_v<H, HANDLE>) {
      return h != nullptr && h != INVALID_HANDLE_VALUE;
    } else {
      return h != nullptr;
    }
  }
  H h_{};
};

using Handle = Owned<HANDLE, &CloseHandle>;
using ServiceHandle = Owned<SC_HANDLE, &CloseServiceHandle>;

}  // namespace hushgate::os::win32
