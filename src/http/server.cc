#include "http/server.h"

#include <exception>
#include <future>
#include <list>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "base/asio_ip.h"
#include "base/strings.h"
#include "http/internal/listen.h"
#include "http/internal/request.h"
#include "os/net.h"

namespace hushgate::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// Refusals answered beside full connections; past this a new connection is just closed.
constexpr std::size_t maxRefusing = 16;
constexpr base::Duration refuseTimeout = std::chrono::seconds(2);
constexpr std::size_t firstRead = 2048;
// Input read and dropped after a refusal, before the connection closes.
constexpr std::size_t maxDrain = std::size_t{256} << 10;

Response plainRefusal(int status, std::string_view reason) {
  return Response{.Status = status,
                  .ContentType = "text/plain; charset=utf-8",
                  .Fields = {},
                  .Body = std::string(reason) + "\n",
                  .Close = true};
}

struct conn {
  explicit conn(tcp::socket s) : stream(std::move(s)), deadline(stream.get_executor()) {}
  beast::tcp_stream stream;
  // The deadline of reading a request. The stream's own time-out would close the socket, and
  // a late request is answered 408; this one only cancels the read.
  asio::steady_timer deadline;
  bool late = false;
  // Waiting for the first byte of a request, since `idleSince`.
  bool idle = true;
  std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
  bool listed = false;
  std::list<conn*>::iterator pos;
};

// A handler's answer on its way back from another executor to the server's thread.
struct slot {
  std::optional<Response> res;
  asio::steady_timer* wake = nullptr;  // the waiting connection's timer; null once it is gone
};

}  // namespace

namespace internal {

void Bound(Parser& p, std::size_t maxBody) {
  p.header_limit(MaxHead);
  p.body_limit(maxBody);
}

Request ToRequest(Parser::value_type& msg) {
  Request req;
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  for (const auto& f : msg) {
    req.Fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  req.Body = std::move(msg.body());
  return req;
}

error_code ListenExclusive(tcp::acceptor& acc, const tcp::endpoint& ep) {
  error_code ec;
  if (acc.open(ep.protocol(), ec); !ec) {
    ec = os::PrepareListener(acc);
  }
  if (!ec && ep.address().is_v6()) {
    acc.set_option(asio::ip::v6_only(true), ec);
  }
  if (!ec) {
    acc.bind(ep, ec);
  }
  if (!ec) {
    acc.listen(asio::socket_base::max_listen_connections, ec);
  }
  return ec;
}

base::Error ListenFailed(std::string_view addr, std::string_view why, const error_code& ec) {
  std::string text = fmt::format("listen tcp {}: {}", addr, why);
  return base::WrapAs(base::Error(ec && os::AddressHeld(ec) ? base::ErrAddressHeld : ErrListen),
                      std::move(text));
}

}  // namespace internal

std::string_view Request::Field(std::string_view name) const {
  for (const auto& [n, v] : Fields) {
    if (base::EqualFoldASCII(n, name)) {
      return v;
    }
  }
  return {};
}

std::string_view Request::Path() const {
  const std::string_view t = Target;
  return t.substr(0, t.find('?'));
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(Limits l) : limits(std::move(l)) {
    if (!limits.Refuse) {
      limits.Refuse = plainRefusal;
    }
  }

  Router router;  // set once by Serve, before the thread starts
  Limits limits;
  int port = 0;
  std::string addr;

  // Touched only on the server's thread. Declared before the io_context, so that coroutine
  // frames destroyed with the io_context can still leave the list.
  std::list<conn*> conns;
  std::size_t refusing = 0;

  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx};
  std::thread thread;
  bool stopped = false;  // guarded by the owner: Stop runs on one thread at a time

  void listConn(conn* c) {
    c->pos = conns.insert(conns.end(), c);
    c->listed = true;
  }
  void unlistConn(conn* c) {
    if (c->listed) {
      conns.erase(c->pos);
      c->listed = false;
    }
  }

  // Closes the connection that has waited longest without a request; false when none waits.
  bool dropIdle() {
    conn* oldest = nullptr;
    for (conn* c : conns) {
      if (c->idle && (oldest == nullptr || c->idleSince < oldest->idleSince)) {
        oldest = c;
      }
    }
    if (oldest == nullptr) {
      return false;
    }
    unlistConn(oldest);
    error_code ignored;
    oldest->stream.socket().close(ignored);
    return true;
  }

  void closeAll() {
    error_code ignored;
    acceptor.close(ignored);
    for (conn* c : conns) {
      c->listed = false;
      c->stream.socket().close(ignored);
    }
    conns.clear();
  }

  asio::awaitable<void> accept();
  asio::awaitable<void> serve(std::shared_ptr<conn> c);
  asio::awaitable<void> refuseNew(tcp::socket sock);
  asio::awaitable<Response> handle(const Request& req);
  asio::awaitable<bool> write(conn& c, Response res, unsigned version, bool keepAlive, bool head);
};

asio::awaitable<void> Server::Impl::accept() {
  asio::steady_timer pause(ctx);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(useTuple);
    if (!acceptor.is_open()) {
      co_return;
    }
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(useTuple);
      continue;
    }
    error_code ignored;
    // Head and body go out in one write, but a keep-alive client's next request should not
    // wait for a delayed acknowledgement either.
    sock.set_option(tcp::no_delay(true), ignored);
    if (conns.size() >= limits.MaxConnections && !dropIdle()) {
      if (refusing < maxRefusing) {
        asio::co_spawn(ctx, refuseNew(std::move(sock)), asio::detached);
      }
      continue;  // else the socket closes as it goes
    }
    auto c = std::make_shared<conn>(std::move(sock));
    listConn(c.get());
    asio::co_spawn(ctx, serve(std::move(c)), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::refuseNew(tcp::socket sock) {
  ++refusing;
  conn c(std::move(sock));
  c.stream.expires_after(refuseTimeout);
  (void)co_await write(c, limits.Refuse(503, "too many connections"), 11, false, false);
  --refusing;
}

asio::awaitable<Response> Server::Impl::handle(const Request& req) {
  Plan plan;
  try {
    plan = router(req);
  } catch (...) {
    co_return limits.Refuse(500, "internal error");
  }
  if (!plan.Run) {
    co_return limits.Refuse(500, "internal error");
  }
  if (!plan.On) {
    try {
      co_return plan.Run(req);
    } catch (...) {
      co_return limits.Refuse(500, "internal error");
    }
  }
  // The handler runs elsewhere; the answer comes back through a slot and wakes this timer.
  asio::steady_timer wake(ctx, asio::steady_timer::time_point::max());
  auto s = std::make_shared<slot>();
  s->wake = &wake;
  struct unhook {
    slot& s;
    ~unhook() { s.wake = nullptr; }
  } unhookOnExit{*s};
  asio::post(plan.On, [s, run = std::move(plan.Run), req, self = weak_from_this(),
                       refuse = limits.Refuse]() {
    Response res;
    try {
      res = run(req);
    } catch (...) {
      res = refuse(500, "internal error");
    }
    if (auto srv = self.lock()) {
      asio::post(srv->ctx, [s, res = std::move(res)]() mutable {
        s->res = std::move(res);
        if (s->wake != nullptr) {
          s->wake->cancel();
        }
      });
    }
  });
  (void)co_await wake.async_wait(useTuple);
  if (!s->res) {
    co_return limits.Refuse(503, "stopping");
  }
  co_return std::move(*s->res);
}

asio::awaitable<bool> Server::Impl::write(conn& c, Response res, unsigned version, bool keepAlive,
                                          bool head) {
  bhttp::response<bhttp::string_body> r{static_cast<bhttp::status>(res.Status), version};
  if (!res.ContentType.empty()) {
    r.set(bhttp::field::content_type, res.ContentType);
  }
  for (auto& [name, value] : res.Fields) {
    r.set(name, value);
  }
  r.body() = std::move(res.Body);
  r.keep_alive(keepAlive && !res.Close);
  r.prepare_payload();
  if (head) {
    r.body().clear();  // the length stays that of the page
  }
  auto [ec, n] = co_await bhttp::async_write(c.stream, r, useTuple);
  co_return !ec;
}

asio::awaitable<void> Server::Impl::serve(std::shared_ptr<conn> c) {
  struct leave {
    Impl& s;
    conn& c;
    ~leave() { s.unlistConn(&c); }
  } leaveOnExit{*this, *c};

  beast::flat_buffer buf;
  const auto arm = [&c](base::Duration d) {
    c->late = false;
    c->deadline.expires_after(d);
    c->deadline.async_wait([weak = std::weak_ptr<conn>(c)](error_code ec) {
      if (auto cc = weak.lock(); cc && !ec) {
        cc->late = true;
        error_code ignored;
        cc->stream.socket().cancel(ignored);
      }
    });
  };
  struct disarm {
    conn& c;
    ~disarm() { c.deadline.cancel(); }
  } disarmOnExit{*c};
  for (;;) {
    c->idle = true;
    c->idleSince = std::chrono::steady_clock::now();
    arm(limits.HeadTimeout);
    if (buf.size() == 0) {
      auto [ec, n] = co_await c->stream.async_read_some(buf.prepare(firstRead), useTuple);
      if (ec) {
        co_return;  // closed, dropped for a newer connection, or silent until the deadline
      }
      buf.commit(n);
    }
    c->idle = false;

    internal::Parser parser;
    internal::Bound(parser, limits.MaxBody);
    auto [ec, headBytes] = co_await bhttp::async_read_header(c->stream, buf, parser, useTuple);
    (void)headBytes;
    const auto refuseWith = [&](const RefuseFunc& answer, int status,
                                std::string_view reason) -> asio::awaitable<void> {
      c->stream.expires_after(refuseTimeout);
      if (!co_await write(*c, answer(status, reason), 11, false, false)) {
        co_return;
      }
      // Closing with unread input would reset the connection, and the client could lose the
      // answer: read and drop a bounded amount of what it is still sending first.
      error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      std::size_t drained = 0;
      while (drained < maxDrain) {
        auto [err, n] = co_await c->stream.async_read_some(buf.prepare(firstRead), useTuple);
        if (err) {
          break;
        }
        drained += n;
      }
    };
    const auto refuse = [&](int status, std::string_view reason) {
      return refuseWith(limits.Refuse, status, reason);
    };
    if (ec == bhttp::error::header_limit) {
      co_await refuse(431, "request head too large");
      co_return;
    }
    if (ec && c->late) {
      co_await refuse(408, "request head too slow");
      co_return;
    }
    // The head is whole when only its body is refused: its owner may answer with it.
    const auto refuseRead = [&](int status, std::string_view reason) -> asio::awaitable<void> {
      if (!limits.RefuseRead) {
        co_await refuse(status, reason);
        co_return;
      }
      Request head = internal::ToRequest(parser.get());
      head.Body.clear();
      const RefuseFunc withHead = [&](int st, std::string_view why) {
        return limits.RefuseRead(head, st, why);
      };
      co_await refuseWith(withHead, status, reason);
    };
    if (ec == bhttp::error::body_limit) {  // a Content-Length over the limit
      co_await refuseRead(413, "request body too large");
      co_return;
    }
    if (ec) {
      // A parse error is answered; an ended or cut connection is not.
      const bool parseError =
          ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
      if (parseError) {
        co_await refuse(400, "bad request");
      }
      co_return;
    }
    if (!parser.is_done()) {
      arm(limits.BodyTimeout);
      auto [bodyErr, n] = co_await bhttp::async_read(c->stream, buf, parser, useTuple);
      if (bodyErr == bhttp::error::body_limit) {
        co_await refuseRead(413, "request body too large");
        co_return;
      }
      if (bodyErr && c->late) {
        co_await refuseRead(408, "request body too slow");
        co_return;
      }
      if (bodyErr) {
        co_return;
      }
    }

    bhttp::request<bhttp::string_body>& msg = parser.get();
    const bool keepAlive = msg.keep_alive();
    const unsigned version = msg.version();
    const bool head = msg.method() == bhttp::verb::head;
    const Request req = internal::ToRequest(msg);

    c->deadline.cancel();  // a handler elsewhere may take its time; the client waits
    Response res = co_await handle(req);
    const bool again = keepAlive && !res.Close;
    c->stream.expires_after(limits.WriteTimeout);
    if (!co_await write(*c, std::move(res), version, keepAlive, head) || !again) {
      error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

base::Result<std::unique_ptr<Server>> Server::Start(std::string_view addr, Router router,
                                                    Limits limits) {
  auto s = Listen(addr, std::move(limits));
  if (s) {
    (*s)->Serve(std::move(router));
  }
  return s;
}

base::Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, Limits limits) {
  const auto hp = base::SplitHostPort(addr);
  if (!hp) {
    return base::Fail(internal::ListenFailed(addr, "not a host:port address"));
  }
  const auto parsed = hp->first.empty()
                          ? std::optional(asio::ip::address(asio::ip::address_v4::any()))
                          : base::ParseAsioIP(hp->first);
  if (!parsed) {
    return base::Fail(internal::ListenFailed(addr, "not an IP address"));
  }
  const asio::ip::address ip = *parsed;
  auto impl = std::make_shared<Impl>(std::move(limits));
  const tcp::endpoint ep(ip, static_cast<unsigned short>(hp->second));
  if (const error_code ec = internal::ListenExclusive(impl->acceptor, ep); ec) {
    return base::Fail(internal::ListenFailed(addr, ec.message(), ec));
  }
  error_code ec;
  impl->port = impl->acceptor.local_endpoint(ec).port();
  impl->addr = base::JoinHostPort(ip.to_string(), impl->port);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Serve(Router router) {
  if (impl_->thread.joinable() || impl_->stopped) {
    return;
  }
  impl_->router = std::move(router);
  asio::co_spawn(impl_->ctx, impl_->accept(), asio::detached);
  impl_->thread = std::thread([raw = impl_.get()] {
    for (;;) {
      try {
        raw->ctx.run();
        return;
      } catch (...) {
        // Something escaped a handler; the server goes on.
      }
    }
  });
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
}

void Server::Stop() {
  if (impl_->stopped) {
    return;
  }
  impl_->stopped = true;
  if (!impl_->thread.joinable()) {
    impl_->closeAll();
    return;
  }
  std::promise<void> closed;
  asio::post(impl_->ctx, [this, &closed] {
    impl_->closeAll();
    closed.set_value();
  });
  closed.get_future().wait();
  impl_->ctx.stop();
  impl_->thread.join();
}

int Server::Port() const {
  return impl_->port;
}

std::string Server::Addr() const {
  return impl_->addr;
}

}  // namespace hushgate::http
