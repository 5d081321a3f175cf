/*
 * Runs a program as a child process and collects what it prints, so that tests can wait for a
 * text, interrupt the program and check how it ended. The constructor forks with both output
 * streams on one pipe; a reader thread appends to out_ and sets closed_ at the end, and waiters
 * sleep on cv_ under mu_ until one of them changes. The exit status is polled for apart from that
 * lock and kept in status_. RunToEnd and RunAtOnce build whole runs on top of this.
 */
#include "e2e/child.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace hushgate::e2e {

Child::Child(const std::string& path, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) {
    throw std::runtime_error("pipe");
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop its own copy of the write end: read reports end of file only once no
  // writer is left, and the reader thread relies on that to finish.
  close(fds[1]);
  fd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (n <= 0) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      out_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  });
}

Child::~Child() {
  // Without a status the child has not been reaped, so pid_ still names it and can be signalled.
  // Below, fd_ is closed only after the join, because the reader uses it until then.
  if (!status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (reader_.joinable()) {
    reader_.join();
  }
  close(fd_);
}

bool Child::WaitFor(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    return out_.find(text) != std::string::npos || closed_;
  }) && out_.find(text) != std::string::npos;
}

std::string Child::Output() {
  std::lock_guard lock(mu_);
  return out_;
}

void Child::Interrupt() {
  kill(pid_, SIGINT);
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  // A process can be reaped only once, so later calls answer from the stored status.
  if (status_) {
    return status_;
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // A normal end gives the exit code; an end by a signal gives 128 plus its number, so SIGKILL
      // (9) becomes 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

RunResult RunToEnd(const std::string& path, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit) {
  Child c(path, args);
  RunResult r;
  r.status = c.Wait(limit);
  if (r.status) {
    c.WaitFor("\x01never", std::chrono::milliseconds(200));  // let the reader drain the pipe
  }
  r.output = c.Output();
  return r;
}

std::vector<RunResult> RunAtOnce(int n, const std::string& path,
                                 const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
  std::vector<RunResult> results(static_cast<std::size_t>(n));
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Each thread writes only its own element of a vector that already has its full size, so no
    // lock is needed. The index is copied because the loop goes on changing it.
    ts.emplace_back([&, i] { results[i] = RunToEnd(path, args, limit); });
  }
  for (auto& t : ts) {
    t.join();
  }
  return results;
}

namespace {

// Binds a loopback socket of `type` to `port` (0: any) without SO_REUSEADDR and returns the
// bound port, or 0 when the port is taken.
int bindLoopback(int type, int port) {
  const int s = socket(AF_INET, type, 0);
  if (s < 0) {
    return 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof a;
  const bool bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(s);
  return bound ? ntohs(a.sin_port) : 0;
}

}  // namespace

int FreePort() {
  // A DNS address takes the port for TCP and UDP both. A TCP bind without SO_REUSEADDR also
  // steps around ports that closed client connections still hold (TIME_WAIT), which a
  // listener's bind would be refused on.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = bindLoopback(SOCK_STREAM, 0);
    if (port != 0 && bindLoopback(SOCK_DGRAM, port) == port) {
      return port;
    }
  }
  throw std::runtime_error("no loopback port free for TCP and UDP");
}

}  // namespace hushgate::e2e
