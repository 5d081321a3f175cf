// A small upstream DNS server for tests, end-to-end scripts and load tests: it answers every
// query the same configured way over UDP and TCP on one port, optionally after a delay, and
// counts what it received. One thread serves everything, without locks, so that it keeps up
// with a load generator.
//
// Thread safety: Addr and Queries may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace hushgate::dnsstub {

enum class Mode {
  Answer,    // NOERROR; A queries get one A record, other types no answer
  Silent,    // no reply at all
  ServFail,  // SERVFAIL with the question
  NXDomain,  // NXDOMAIN with the question
  Short,     // the first 11 bytes of an answer: too short to be a DNS message
  Long,      // an Answer reply padded with zero bytes to 5000 bytes
};

struct Options {
  std::string Addr = "127.0.0.1:0";  // port 0 picks a free port, the same for UDP and TCP
  Mode Reply = Mode::Answer;
  base::Duration Delay{0};  // wait before each reply
  std::array<std::uint8_t, 4> A = {192, 0, 2, 1};
  std::uint32_t TTL = 60;
};

class Stub {
 public:
  // Binds and starts serving on its own thread.
  [[nodiscard]] static base::Result<std::unique_ptr<Stub>> Start(Options opts);
  // Stops serving and joins the thread.
  ~Stub();
  Stub(const Stub&) = delete;
  Stub& operator=(const Stub&) = delete;

  // The bound address, "127.0.0.1:40123".
  const std::string& Addr() const;
  // Queries received so far over UDP and TCP.
  std::uint64_t Queries() const;

  struct Impl;

 private:
  explicit Stub(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "answer", "silent", "servfail", "nxdomain", "short", "long".
[[nodiscard]] base::Result<Mode> ParseMode(std::string_view text);
// A decimal number with a unit: "500ms", "2s", "1.5s", "250us"; "0" alone is zero.
[[nodiscard]] base::Result<base::Duration> ParseDelay(std::string_view text);

}  // namespace hushgate::dnsstub
