#include "os/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sys/wait.h>

#include "os/internal/deadline.h"

extern char** environ;

namespace hushgate::os {
namespace {

std::unexpected<base::Error> fail(std::string_view tool, std::string_view what, int err) {
  const base::Fixed& kind = err == ENOENT                     ? ErrNotFound
                            : (err == EACCES || err == EPERM) ? ErrAccessDenied
                                                              : ErrSystem;
  return base::Fail(base::WrapAs(
      base::Error(kind), fmt::format("{} {}: {} (errno {})", what, tool, std::strerror(err), err)));
}

class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  int Open() { return pipe2(fds_, O_CLOEXEC) == 0 ? 0 : errno; }
  int Read() const { return fds_[0]; }
  int Write() const { return fds_[1]; }
  void closeRead() { closeFd(fds_[0]); }
  void closeWrite() { closeFd(fds_[1]); }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  int fds_[2] = {-1, -1};
};

// A posix_spawn object (file actions, attributes), set up for the scope of one start.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { Init(&a_); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  ~SpawnObject() { Destroy(&a_); }
  T* get() { return &a_; }

 private:
  T a_;
};
using SpawnActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                 posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

class PosixRunner final : public Runner {
 public:
  std::string SystemDir() override { return "/usr/bin"; }

  base::Status Start(std::string_view tool, std::string_view) override {
    return base::Fail(base::WrapAs(base::Error(ErrUnavailable), fmt::format("start {}", tool)));
  }

  base::Result<Exit> Run(std::string_view tool, std::span<const std::string> args,
                         base::Duration limit) override {
    const std::string file(tool);
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(file.c_str()));
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    Pipe out;
    if (int err = out.Open(); err != 0) {
      return fail(tool, "start", err);
    }
    // Both streams into one pipe, so their lines keep the order in which they were written.
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out.Write(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), out.Write(), 2);
    // A group of its own, so that the tool and whatever it starts can be ended together.
    SpawnAttr attr;
    posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(attr.get(), 0);
    pid_t pid = 0;
    if (int err = posix_spawnp(&pid, file.c_str(), actions.get(), attr.get(), argv.data(), environ);
        err != 0) {
      return fail(tool, "start", err);
    }
    out.closeWrite();
    // Until the tool is reaped its group id cannot be reused, so the group kill hits only it
    // and what it started.
    Deadline deadline(limit, [pid] { ::kill(-pid, SIGKILL); });

    Exit result;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(out.Read(), buf, sizeof buf);
      if (n > 0) {
        result.Output.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      break;  // end of output (or an error reading it: the exit code still tells)
    }
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
      if (errno != EINTR) {
        deadline.Cancel();
        ::kill(-pid, SIGKILL);
        (void)waitpid(pid, nullptr, 0);
        return fail(tool, "wait for", errno);
      }
    }
    const bool timedOut = deadline.Cancel();
    ::kill(-pid, SIGKILL);  // what the tool left running ends with the run
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        return fail(tool, "wait for", errno);
      }
    }
    if (timedOut) {
      return base::Fail(
          base::WrapAs(base::Error(ErrTimedOut),
                       fmt::format("run {}: ended after {}, with every process it started", tool,
                                   base::FormatDuration(limit))));
    }
    if (WIFEXITED(status)) {
      result.Code = WEXITSTATUS(status);
    } else {
      result.Code = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    return result;
  }
};

}  // namespace

std::unique_ptr<Runner> NewRunner() {
  return std::make_unique<PosixRunner>();
}

}  // namespace hushgate::os
