// A real child process for end-to-end tests: started with a pipe on its standard error
// stream (and standard output), whose lines are collected in the background, interrupted like
// Ctrl+C and waited for with a time limit. Linux only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace hushgate::e2e {

class Child {
 public:
  // Starts `path` with `args`; both output streams are collected.
  Child(const std::string& path, const std::vector<std::string>& args);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until the collected output contains `text`; false on time-out or when the child
  // closed its streams first.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit);
  // Everything collected so far.
  std::string Output();
  void Interrupt();
  // The exit status, or none when the child did not end within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;      // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  std::optional<int> status_;
};

// Runs `path` with `args` to its end (at most `limit`) and returns its exit status and output.
struct RunResult {
  std::optional<int> status;
  std::string output;
};
RunResult RunToEnd(const std::string& path, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs `n` copies of `path` with `args` at the same time, each like RunToEnd.
std::vector<RunResult> RunAtOnce(int n, const std::string& path,
                                 const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit);

// A loopback port that was free for TCP and UDP a moment ago (for programs that take a fixed
// address).
int FreePort();

}  // namespace hushgate::e2e
