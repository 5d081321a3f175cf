#include "os/files.h"

#include "os/win32/win32.h"

namespace hushgate::os {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) {
      CloseHandle(h_);
    }
  }
  HANDLE get() const { return h_; }
  bool Close() {
    const BOOL ok = CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok != 0;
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
    if (!h.Close()) {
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
};

}  // namespace

std::unique_ptr<Files> NewFiles() {
  return std::make_unique<Win32Files>();
}

}  // namespace hushgate::os
