#include "os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "base/context.h"

namespace hushgate::os {
namespace {

const base::Fixed& kindOf(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrAccessDenied;
    case EBUSY:
    case ETXTBSY:
      return ErrInUse;
    case EEXIST:
    case ENOTEMPTY:
      return ErrExists;
    default:
      return ErrSystem;
  }
}

std::unexpected<base::Error> fail(std::string_view op, std::string_view path, int err) {
  return base::Fail(
      base::WrapAs(base::Error(kindOf(err)),
                   fmt::format("{} {}: {} (errno {})", op, path, std::strerror(err), err)));
}

// Closes a descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  // Hands the descriptor over to the caller.
  int Release() { return std::exchange(fd_, -1); }
  // Closes now, reporting the result (a delayed write error can surface here).
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// fsync of the folder that holds `path`, so that a change of its entries is on disk.
base::Status syncFolderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) {
    dir = ".";
  }
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) {
    return fail("open folder", dir, errno);
  }
  if (::fsync(d.get()) != 0) {
    return fail("fsync folder", dir, errno);
  }
  return {};
}

base::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

class PosixWriter final : public FileWriter {
 public:
  PosixWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  base::Status Write(std::string_view bytes) override {
    if (fd_.get() < 0) {
      return fail("write", path_, EBADF);
    }
    return writeAll(fd_.get(), bytes, path_);
  }
  base::Status Close() override {
    if (fd_.get() < 0) {
      return fail("close", path_, EBADF);
    }
    if (::fsync(fd_.get()) != 0) {
      const int err = errno;
      (void)fd_.Close();
      return fail("fsync", path_, err);
    }
    if (fd_.Close() != 0) {
      return fail("close", path_, errno);
    }
    return {};
  }

 private:
  Fd fd_;
  std::string path_;
};

class FlockLock final : public FileLock {
 public:
  explicit FlockLock(int fd) : fd_(fd) {}
  ~FlockLock() override { ::close(fd_); }  // closing the descriptor releases the lock

 private:
  int fd_;
};

class PosixFiles final : public Files {
 public:
  base::Result<std::string> Read(const std::string& path, std::size_t limit) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      return fail("open", path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return fail("read", path, EACCES);  // as Windows refuses to open a folder as a file
    }
    std::string out;
    char buf[64 * 1024];
    while (out.size() < limit) {
      const std::size_t want = std::min(sizeof buf, limit - out.size());
      const ssize_t n = ::read(fd.get(), buf, want);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return fail("read", path, errno);
      }
      if (n == 0) {
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  base::Result<std::unique_ptr<FileWriter>> Create(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      return fail("open", path, errno);
    }
    return std::make_unique<PosixWriter>(fd, path);
  }

  base::Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return fail("stat", path, errno);
    }
    return FileInfo{.Folder = S_ISDIR(st.st_mode),
                    .Size = static_cast<std::uint64_t>(st.st_size),
                    .Volume = static_cast<std::uint64_t>(st.st_dev),
                    .Index = static_cast<std::uint64_t>(st.st_ino)};
  }

  base::Status Remove(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return fail("delete", path, errno);
    }
    if (S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) != 0 : ::unlink(path.c_str()) != 0) {
      return fail("delete", path, errno);
    }
    return {};
  }

  base::Status RemoveAll(const std::string& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) {
      return fail("delete", path, ec.value());
    }
    return {};
  }

  base::Status MakeFolders(const std::string& path) override {
    if (struct stat there{}; ::stat(path.c_str(), &there) == 0 && !S_ISDIR(there.st_mode)) {
      return fail("create folder", path, EEXIST);
    }
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
      return fail("create folder", path, ec.value());
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return fail("create folder", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      return fail("create folder", path, EEXIST);
    }
    return {};
  }

  base::Result<std::vector<std::string>> List(const std::string& folder) override {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
      return fail("list", folder, errno);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") {
        names.emplace_back(name);
      }
    }
    if (errno != 0) {
      return fail("list", folder, errno);
    }
    return names;
  }

  base::Status Rename(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      return fail("rename", from + " to " + to, errno);
    }
    return syncFolderOf(to);
  }

  base::Status WriteSynced(const std::string& path, std::string_view bytes) override {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      return fail("open", path, errno);
    }
    if (base::Status st = writeAll(fd.get(), bytes, path); !st) {
      return st;
    }
    if (::fsync(fd.get()) != 0) {
      return fail("fsync", path, errno);
    }
    if (fd.Close() != 0) {
      return fail("close", path, errno);
    }
    return {};
  }

  base::Status Replace(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return fail("rename", from + " to " + to, errno);
    }
    // The rename is durable only once the folder entry is on disk.
    return syncFolderOf(to);
  }

  base::Result<std::uint32_t> Attributes(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return fail("stat", path, errno);
    }
    return (st.st_mode & S_IWUSR) != 0 ? 0u : AttrReadOnly;
  }

  base::Status SetAttributes(const std::string& path, std::uint32_t attrs) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return fail("stat", path, errno);
    }
    const mode_t mode = (attrs & AttrReadOnly) != 0 ? (st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH))
                                                    : (st.st_mode | S_IWUSR);
    if (::chmod(path.c_str(), mode & 07777) != 0) {
      return fail("chmod", path, errno);
    }
    return {};
  }

  base::Result<std::unique_ptr<FileLock>> Lock(const std::string& path,
                                               base::Duration wait) override {
    const int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (raw < 0) {
      return fail("open", path, errno);
    }
    Fd fd(raw);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EWOULDBLOCK) {
        return fail("lock", path, errno);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return base::Fail(base::WrapAs(base::Error(ErrInUse),
                                       fmt::format("lock {}: held by another process for {}", path,
                                                   base::FormatDuration(wait))));
      }
      base::Pause(LockRetry);
    }
    auto held = std::make_unique<FlockLock>(fd.get());
    (void)fd.Release();
    return held;
  }
};

}  // namespace

std::unique_ptr<Files> NewFiles() {
  return std::make_unique<PosixFiles>();
}

}  // namespace hushgate::os
