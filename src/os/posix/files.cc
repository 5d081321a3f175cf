#include "os/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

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

class FlockLock final : public FileLock {
 public:
  explicit FlockLock(int fd) : fd_(fd) {}
  ~FlockLock() override { ::close(fd_); }  // closing the descriptor releases the lock

 private:
  int fd_;
};

class PosixFiles final : public Files {
 public:
  base::Status WriteSynced(const std::string& path, std::string_view bytes) override {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      return fail("open", path, errno);
    }
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return fail("write", path, errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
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
    std::string dir = std::filesystem::path(to).parent_path().string();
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
      std::this_thread::sleep_for(LockRetry);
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
