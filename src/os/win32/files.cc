#include "os/files.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/context.h"
#include "os/win32/win32.h"

namespace hushgate::os {
namespace {

static_assert(AttrReadOnly == FILE_ATTRIBUTE_READONLY && AttrHidden == FILE_ATTRIBUTE_HIDDEN &&
              AttrSystem == FILE_ATTRIBUTE_SYSTEM);

using win32::Handle;

// Either form of separator ends a folder name; a trailing one is dropped before joining.
std::string joinName(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (!out.empty() && out.back() != '\\' && out.back() != '/') {
    out += '\\';
  }
  out += name;
  return out;
}

base::Status writeAll(HANDLE h, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
      return base::Fail(win32::SystemError("write", path, GetLastError()));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

class Win32Writer final : public FileWriter {
 public:
  Win32Writer(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  base::Status Write(std::string_view bytes) override {
    if (!h_) {
      return base::Fail(win32::SystemError("write", path_, ERROR_INVALID_HANDLE));
    }
    return writeAll(h_.get(), bytes, path_);
  }
  base::Status Close() override {
    if (!h_) {
      return base::Fail(win32::SystemError("close", path_, ERROR_INVALID_HANDLE));
    }
    if (!FlushFileBuffers(h_.get())) {
      const DWORD err = GetLastError();
      h_.reset();
      return base::Fail(win32::SystemError("flush", path_, err));
    }
    if (!h_.close()) {
      return base::Fail(win32::SystemError("close", path_, GetLastError()));
    }
    return {};
  }

 private:
  Handle h_;
  std::string path_;
};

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
  base::Result<std::string> Read(const std::string& path, std::size_t limit) override {
    Handle h(CreateFileW(Widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
      return base::Fail(win32::SystemError("open", path, GetLastError()));
    }
    std::string out;
    char buf[64 * 1024];
    while (out.size() < limit) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof buf, limit - out.size()));
      DWORD got = 0;
      if (!ReadFile(h.get(), buf, want, &got, nullptr)) {
        return base::Fail(win32::SystemError("read", path, GetLastError()));
      }
      if (got == 0) {
        break;
      }
      out.append(buf, got);
    }
    return out;
  }

  base::Result<std::unique_ptr<FileWriter>> Create(const std::string& path) override {
    Handle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
      return base::Fail(win32::SystemError("create", path, GetLastError()));
    }
    return std::make_unique<Win32Writer>(h.release(), path);
  }

  base::Result<FileInfo> Stat(const std::string& path) override {
    // No access asked: the information of a file that others hold open is still readable.
    Handle h(CreateFileW(Widen(path).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) {
      return base::Fail(win32::SystemError("read information of", path, GetLastError()));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) {
      return base::Fail(win32::SystemError("read information of", path, GetLastError()));
    }
    return FileInfo{.Folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                    .Size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
                    .Volume = info.dwVolumeSerialNumber,
                    .Index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  }

  base::Status Remove(const std::string& path) override {
    const std::wstring wide = Widen(path);
    const DWORD attrs = GetFileAttributesW(wide.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      return base::Fail(win32::SystemError("delete", path, GetLastError()));
    }
    const bool ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(wide.c_str())
                                                            : DeleteFileW(wide.c_str());
    if (!ok) {
      return base::Fail(win32::SystemError("delete", path, GetLastError()));
    }
    return {};
  }

  base::Status RemoveAll(const std::string& path) override {
    const DWORD attrs = GetFileAttributesW(Widen(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        return {};
      }
      return base::Fail(win32::SystemError("delete", path, err));
    }
    // A link to a folder (junction) is removed itself, never followed.
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      auto names = List(path);
      if (!names) {
        return std::unexpected(std::move(names.error()));
      }
      for (const std::string& name : *names) {
        if (base::Status st = RemoveAll(joinName(path, name)); !st) {
          return st;
        }
      }
    }
    return Remove(path);
  }

  base::Status MakeFolders(const std::string& path) override {
    const std::wstring wide = Widen(path);
    const DWORD attrs = GetFileAttributesW(wide.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return base::Fail(win32::SystemError("create folder", path, ERROR_ALREADY_EXISTS));
      }
      return {};
    }
    std::string parent = path;
    while (!parent.empty() && (parent.back() == '\\' || parent.back() == '/')) {
      parent.pop_back();
    }
    const auto cut = parent.find_last_of("\\/");
    // A drive root ("C:") or a share's root ends the walk up: it exists or cannot be made.
    if (cut != std::string::npos && cut > 0 && parent[cut - 1] != ':' && parent[cut - 1] != '\\') {
      if (base::Status st = MakeFolders(parent.substr(0, cut)); !st) {
        return st;
      }
    }
    if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return base::Fail(win32::SystemError("create folder", path, GetLastError()));
    }
    return {};
  }

  base::Result<std::vector<std::string>> List(const std::string& folder) override {
    WIN32_FIND_DATAW found{};
    const HANDLE h = FindFirstFileW(Widen(joinName(folder, "*")).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
      return base::Fail(win32::SystemError("list", folder, GetLastError()));
    }
    std::vector<std::string> names;
    DWORD err = ERROR_NO_MORE_FILES;
    do {
      const std::wstring_view name = found.cFileName;
      if (name != L"." && name != L"..") {
        names.push_back(Narrow(name));
      }
    } while (FindNextFileW(h, &found) || (err = GetLastError()) != ERROR_NO_MORE_FILES);
    FindClose(h);
    if (err != ERROR_NO_MORE_FILES) {
      return base::Fail(win32::SystemError("list", folder, err));
    }
    return names;
  }

  base::Status Rename(const std::string& from, const std::string& to) override {
    if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                     MOVEFILE_WRITE_THROUGH)) {
      return base::Fail(win32::SystemError("rename", from + " to " + to, GetLastError()));
    }
    return {};
  }

  base::Status WriteSynced(const std::string& path, std::string_view bytes) override {
    Handle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
      return base::Fail(win32::SystemError("create", path, GetLastError()));
    }
    if (base::Status st = writeAll(h.get(), bytes, path); !st) {
      return st;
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
    if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return base::Fail(win32::SystemError("move", from + " to " + to, GetLastError()));
    }
    return {};
  }

  base::Result<std::uint32_t> Attributes(const std::string& path) override {
    const DWORD attrs = GetFileAttributesW(Widen(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      return base::Fail(win32::SystemError("read attributes of", path, GetLastError()));
    }
    return static_cast<std::uint32_t>(attrs) & AttrBlockingWrite;
  }

  base::Status SetAttributes(const std::string& path, std::uint32_t attrs) override {
    const std::wstring wide = Widen(path);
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
    Handle h(CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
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
      base::Pause(LockRetry);
    }
    return std::make_unique<LockedFile>(h.release());
  }
};

}  // namespace

std::unique_ptr<Files> NewFiles() {
  return std::make_unique<Win32Files>();
}

}  // namespace hushgate::os
