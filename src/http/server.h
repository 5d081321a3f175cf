// The HTTP/1.1 server behind the block page, the control API and the window's browser bridge:
// one listening address, every connection a coroutine on the server's own thread, and every
// input bounded, because any local program may connect:
//   - the request head (request line and header fields) at most MaxHead bytes, read within
//     one deadline for the whole head, counted from the moment the server waits for it;
//   - the body at most Limits::MaxBody bytes (none by default), read within its own deadline;
//   - at most Limits::MaxConnections connections; when full, the connection that has waited
//     longest without sending a byte of a request is dropped for the new one, and when none
//     is waiting, the new one is refused with 503;
//   - the answer must be taken by the client within a deadline.
// Every refusal (413, 431, 400, 408, 503) is answered in the owner's own form (Limits::Refuse)
// and closes the connection.
//
// The bind is exclusive: no port sharing, and on Windows SO_EXCLUSIVEADDRUSE, so a second
// listener on the same address fails to start instead of taking part of the traffic.
//
// Handlers run where the router places them: on the server's thread (they must not block), or
// on an executor of the owner's (a thread pool, a strand), while the connection waits. A slow
// handler never holds up the other connections.
//
// Thread safety: Port and Addr may be called from any thread. Stop and the destructor must not
// be called from the server's thread or a handler. Lifetimes: executors named by a Plan must
// accept work until Stop has returned; what a handler borrows must outlive its last run, which
// ends before the executor's owner joins it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "base/time.h"

namespace hushgate::http {

// Beast's own default limit for a request head.
inline constexpr std::size_t MaxHead = 8192;

inline constexpr base::Fixed ErrListen{"http.listen", "cannot listen"};

struct Request {
  std::string Method;                                       // as sent, e.g. "GET"
  std::string Target;                                       // e.g. "/api/status"
  std::vector<std::pair<std::string, std::string>> Fields;  // in the order sent
  std::string Body;

  // The first field of that name (case-insensitive), or empty.
  [[nodiscard]] std::string_view Field(std::string_view name) const;
  // Target without its query.
  [[nodiscard]] std::string_view Path() const;
};

struct Response {
  int Status = 200;
  std::string ContentType;
  std::vector<std::pair<std::string, std::string>> Fields;
  std::string Body;
  // Close the connection after this answer.
  bool Close = false;
};

using Handler = std::function<Response(const Request&)>;

// Where a request is handled: `Run` on `On`, or on the server's thread when `On` is empty.
struct Plan {
  Handler Run;
  boost::asio::any_io_executor On{};
};

// Chooses the plan for a request; called on the server's thread, must not block.
using Router = std::function<Plan(const Request&)>;

// The owner's answer for a refusal with this status, given a short English reason.
using RefuseFunc = std::function<Response(int status, std::string_view reason)>;

struct Limits {
  // 64: a browser opens up to six connections per host name, and one page may touch a dozen
  // blocked hosts at once; at under 16 KiB per connection (head buffer and coroutine) that is
  // at most about 1 MiB.
  std::size_t MaxConnections = 64;
  std::size_t MaxBody = 0;
  base::Duration HeadTimeout = std::chrono::seconds(10);
  base::Duration BodyTimeout = std::chrono::seconds(10);
  base::Duration WriteTimeout = std::chrono::seconds(10);
  // Empty: a plain-text answer.
  RefuseFunc Refuse{};
  // The owner's answer for a refusal that comes after the request's head was read (a body
  // too large or too slow), given that head without its body. Empty: Refuse.
  std::function<Response(const Request& head, int status, std::string_view reason)> RefuseRead{};
};

class Server {
 public:
  // Binds `addr` ("127.0.0.1:80", "[::1]:80", ":8080" for every IPv4 address; port 0 picks
  // one) exclusively and listens; connections wait in the backlog until Serve. Errors name
  // the address and the system's text, wrapping base::ErrAddressHeld when another socket holds
  // the address, else ErrListen (a bad address, any other failure).
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Listen(std::string_view addr,
                                                                    Limits limits = {});
  // Listen, then Serve.
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Start(std::string_view addr,
                                                                   Router router,
                                                                   Limits limits = {});
  // Starts serving with `router` on a thread of the server's own. Call once.
  void Serve(Router router);
  // Stop.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and every connection and joins the server's thread. Handlers still
  // running on other executors finish; their answers are dropped. Safe to call twice.
  void Stop();

  [[nodiscard]] int Port() const;
  // "host:port" with the bound port.
  [[nodiscard]] std::string Addr() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace hushgate::http
