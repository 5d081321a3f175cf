#include "os/resolver.h"

#include <winsock2.h>

#include "os/win32/win32.h"

// After winsock2.h.
#include <ws2tcpip.h>

#include <mutex>

#include <fmt/format.h>

#include "os/internal/resolver.h"

#ifdef __MINGW32__
// MinGW-w64's ws2tcpip.h does not declare these two (ws2_32.dll has them from Windows 8 on and
// its import library lists them), and its ADDRINFOEXW::ai_next points to a misspelt struct tag.
extern "C" {
WINSOCK_API_LINKAGE INT WSAAPI GetAddrInfoExCancel(LPHANDLE lpHandle);
WINSOCK_API_LINKAGE INT WSAAPI GetAddrInfoExOverlappedResult(LPOVERLAPPED lpOverlapped);
}
#endif

namespace hushgate::os {
namespace {

// Not declared by every SDK's headers; looked up once by name.
using CancelFn = INT(WSAAPI*)(LPHANDLE);
using OverlappedResultFn = INT(WSAAPI*)(LPOVERLAPPED);
struct AsyncLookup {
  CancelFn cancel = nullptr;
  OverlappedResultFn result = nullptr;
};
const AsyncLookup& asyncLookup() {
  static const AsyncLookup fns = [] {
    AsyncLookup a;
    HMODULE ws2 = GetModuleHandleW(L"ws2_32.dll");
    if (ws2 != nullptr) {
      // Through a generic function pointer type, which converts to any other.
      a.cancel = reinterpret_cast<CancelFn>(
          reinterpret_cast<void (*)()>(GetProcAddress(ws2, "GetAddrInfoExCancel")));
      a.result = reinterpret_cast<OverlappedResultFn>(
          reinterpret_cast<void (*)()>(GetProcAddress(ws2, "GetAddrInfoExOverlappedResult")));
    }
    return a;
  }();
  return fns;
}

class Win32Resolver final : public Resolver {
 public:
  Win32Resolver() {
    static std::once_flag once;
    std::call_once(once, [] {
      WSADATA data;
      WSAStartup(MAKEWORD(2, 2), &data);  // kept for the process's life
    });
  }

  base::Result<std::vector<std::string>> Lookup(std::string_view name,
                                                std::chrono::milliseconds timeout) override {
    const std::wstring wname = Widen(name);
    ADDRINFOEXW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    PADDRINFOEXW result = nullptr;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) {
      return internal::LookupFailure(ErrLookupFailed, name, win32::SystemText(GetLastError()));
    }
    struct EventCloser {
      HANDLE h;
      ~EventCloser() { CloseHandle(h); }
    } closer{ov.hEvent};
    timeval limit{static_cast<long>(timeout.count() / 1000),
                  static_cast<long>((timeout.count() % 1000) * 1000)};
    HANDLE cancel = nullptr;
    const AsyncLookup& async = asyncLookup();
    // Without the asynchronous form the lookup is bounded only by the system's own limits.
    const bool bounded = async.cancel != nullptr && async.result != nullptr;
    INT rc = GetAddrInfoExW(wname.c_str(), nullptr, NS_DNS, nullptr, &hints, &result,
                            bounded ? &limit : nullptr, bounded ? &ov : nullptr, nullptr,
                            bounded ? &cancel : nullptr);
    if (rc == WSA_IO_PENDING) {
      const DWORD ms = static_cast<DWORD>(timeout.count());
      if (WaitForSingleObject(ov.hEvent, ms) != WAIT_OBJECT_0) {
        async.cancel(&cancel);
        // The lookup still reports its end (cancelled or done); `result` and `ov` live here.
        WaitForSingleObject(ov.hEvent, INFINITE);
        if (async.result(&ov) == NO_ERROR && result != nullptr) {
          FreeAddrInfoExW(result);
        }
        return internal::LookupFailure(ErrLookupTimeout, name,
                                       fmt::format("no answer within {} ms", ms));
      }
      rc = async.result(&ov);
    }
    if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) {
      return internal::LookupFailure(ErrNameNotFound, name,
                                     win32::SystemText(static_cast<DWORD>(rc)));
    }
    if (rc == WSAETIMEDOUT) {
      return internal::LookupFailure(ErrLookupTimeout, name,
                                     win32::SystemText(static_cast<DWORD>(rc)));
    }
    if (rc != NO_ERROR) {
      return internal::LookupFailure(ErrLookupFailed, name,
                                     win32::SystemText(static_cast<DWORD>(rc)));
    }
    std::vector<std::string> found;
    for (const ADDRINFOEXW* ai = result; ai != nullptr;
         ai = reinterpret_cast<const ADDRINFOEXW*>(ai->ai_next)) {
      wchar_t text[INET6_ADDRSTRLEN] = {};
      const void* addr = nullptr;
      if (ai->ai_family == AF_INET) {
        addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      } else if (ai->ai_family == AF_INET6) {
        addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      }
      if (addr == nullptr ||
          InetNtopW(ai->ai_family, const_cast<void*>(addr), text, INET6_ADDRSTRLEN) == nullptr) {
        continue;
      }
      found.push_back(Narrow(text));
    }
    if (result != nullptr) {
      FreeAddrInfoExW(result);
    }
    return internal::Answer(name, std::move(found));
  }
};

}  // namespace

std::unique_ptr<Resolver> NewResolver() {
  return std::make_unique<Win32Resolver>();
}

}  // namespace hushgate::os
