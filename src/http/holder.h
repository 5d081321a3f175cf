// A TCP address held so that no other program can serve it: every connection is closed at
// once, nothing is read from it and nothing is written. The service holds port 443 of the
// loopback addresses this way: blocked names resolve there, and a program listening on that
// port could relay the blocked sites over HTTPS.
//
// A plain listener, not TLS: with no certificate, a TLS listener could only answer with an
// alert before closing, which changes nothing but the browser's error text; the plain one has
// no input to bound and nothing to parse, and the browser fails just as fast.
//
// Thread safety: Addr and Port may be called from any thread; Stop and the destructor not from
// the holder's own thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hushgate::http {

class Holder {
 public:
  // Binds `addr` ("127.0.0.1:443", "[::1]:443"; port 0 picks one) exclusively, as Server does,
  // and starts closing its connections on a thread of its own. Errors as Server::Listen's.
  [[nodiscard]] static base::Result<std::unique_ptr<Holder>> Start(std::string_view addr);
  ~Holder();  // Stop
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Closes the listener and joins the thread. Safe to call twice.
  void Stop();
  [[nodiscard]] int Port() const;
  // "host:port" with the bound port.
  [[nodiscard]] std::string Addr() const;

  struct Impl;

 private:
  explicit Holder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hushgate::http
