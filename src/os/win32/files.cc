#include "os/files.h"

#include <chrono>
#include <thread>
#include <utility>

#include "os/win32/win32.h"

namespace hushgate::os {
namespace {

static_assert(AttrReadOnly == FILE_ATTRIBUTE_READONLY && AttrHidden == FILE_ATTRIBUTE_HIDDEN &&
              AttrSystem == FILE_ATTRIBUTE_SYSTEM);

using win32::Handle;

class LockedFile final : public FileLock {
 public:
  explicit LockedFile(HANDLE h) : h_(h) {}
  ~LockedFile() override {
    // Closing alone releases the lock only eventually; unlocking first makes it free at once.
    OVERLAPPED at{};
    UnlockFileEx(h_, 0, 1, 0, &at);
    CloseHandle(h_);
  }

 private:
  HANDLE h_;
};

class Win32Files final : public Files {
 public:
  base::Status WriteSynced(const std::string& path, std::string_view bytes) override {
    Handle h(CreateFileW(win32::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
      return base::Fail(win32::SystemError("create", path, GetLastError()));
    }
    while (!bytes.empty()) {
      const DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
      DWORD written = 0;
      if (!WriteFile(h.get(), bytes.data(), chunk, &written, nullptr)) {
        return base::Fail(win32::SystemError("write", path, GetLastError()));
      }
      bytes.remove_prefix(written);
    }
    if (!FlushFileBuffers(h.get())) {
      return base::Fail(win32::SystemError("flush", path, GetLastError()));
    }
    if (!h.close()) {
      return base::Fail(win32::SystemError("close", path, GetLastError()));
    }
    return {};
  }

  base::Status Replace(const std::string& from, const std::string& to) override {
    if (!MoveFileExW(win32::Widen(from).c_str(), win32::Widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return base::Fail(win32::SystemError("move", from + " to " + to, GetLastError()));
    }
    return {};
  }

  base::Result<std::uint32_t> Attributes(const std::string& path) override {
    const DWORD attrs = GetFileAttributesW(win32::Widen(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      return base::Fail(win32::SystemError("read attributes of", path, GetLastError()));
    }
    return static_cast<std::uint32_t>(attrs) & AttrBlockingWrite;
  }

  base::Status SetAttributes(const std::string& path, std::uint32_t attrs) override {
    const std::wstring wide = win32::Widen(path);
    const DWORD now = GetFileAttributesW(wide.c_str());
    if (now == INVALID_FILE_ATTRIBUTES) {
      return base::Fail(win32::SystemError("read attributes of", path, GetLastError()));
    }
    DWORD next = (now & ~DWORD{AttrBlockingWrite}) | (attrs & AttrBlockingWrite);
    // Only these may be set by SetFileAttributes; with none of them a file is "normal".
    next &= FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
            FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
            FILE_ATTRIBUTE_TEMPORARY;
    if (next == 0) {
      next = FILE_ATTRIBUTE_NORMAL;
    }
    if (!SetFileAttributesW(wide.c_str(), next)) {
      return base::Fail(win32::SystemError("set attributes of", path, GetLastError()));
    }
    return {};
  }

  base::Result<std::unique_ptr<FileLock>> Lock(const std::string& path,
                                               base::Duration wait) override {
    // Others may open, replace or delete the file meanwhile: only the byte range is exclusive.
    Handle h(CreateFileW(win32::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
      return base::Fail(win32::SystemError("open", path, GetLastError()));
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      OVERLAPPED at{};
      if (LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        break;
      }
      const DWORD err = GetLastError();
      if (err != ERROR_LOCK_VIOLATION) {
        return base::Fail(win32::SystemError("lock", path, err));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return base::Fail(win32::SystemError("lock", path, err));
      }
      std::this_thread::sleep_for(LockRetry);
    }
    return std::make_unique<LockedFile>(h.release());
  }
};

}  // namespace

std::unique_ptr<Files> NewFiles() {
  return std::make_unique<Win32Files>();
}

}  // namespace hushgate::os
