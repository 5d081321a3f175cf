#include "http/holder.h"

#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/asio_ip.h"
#include "base/strings.h"
#include "http/internal/listen.h"

namespace hushgate::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Holder::Impl {
  asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
  asio::steady_timer retry{ctx};  // waits before accepting again when out of descriptors
  tcp::socket peer{ctx};
  std::thread thread;
  int port = 0;
  std::string addr;

  void accept() {
    acceptor.async_accept(peer, [this](error_code ec) {
      if (!acceptor.is_open()) {
        return;  // stopped
      }
      if (!ec) {
        // Closed at once: the client sees the connection end before any byte of an answer.
        error_code ignored;
        peer.shutdown(tcp::socket::shutdown_both, ignored);
        peer.close(ignored);
      } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                 ec == asio::error::no_memory) {
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](error_code waitErr) {
          if (!waitErr) {
            accept();
          }
        });
        return;
      }
      accept();
    });
  }
};

base::Result<std::unique_ptr<Holder>> Holder::Start(std::string_view addr) {
  const auto hp = base::SplitHostPort(addr);
  if (!hp) {
    return base::Fail(internal::ListenFailed(addr, "not a host:port address"));
  }
  const auto ip = base::ParseAsioIP(hp->first);
  if (!ip) {
    return base::Fail(internal::ListenFailed(addr, "not an IP address"));
  }
  auto impl = std::make_unique<Impl>();
  const tcp::endpoint ep(*ip, static_cast<unsigned short>(hp->second));
  if (const error_code ec = internal::ListenExclusive(impl->acceptor, ep); ec) {
    return base::Fail(internal::ListenFailed(addr, ec.message(), ec));
  }
  error_code ec;
  impl->port = impl->acceptor.local_endpoint(ec).port();
  impl->addr = ip->is_v6() ? fmt::format("[{}]:{}", ip->to_string(), impl->port)
                           : fmt::format("{}:{}", ip->to_string(), impl->port);
  impl->accept();
  impl->thread = std::thread([raw = impl.get()] {
    for (;;) {
      try {
        raw->ctx.run();
        return;
      } catch (...) {
        // Nothing here throws; should something, the holder goes on.
      }
    }
  });
  return std::unique_ptr<Holder>(new Holder(std::move(impl)));
}

Holder::Holder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Holder::~Holder() {
  Stop();
}

void Holder::Stop() {
  if (!impl_->thread.joinable()) {
    return;
  }
  asio::post(impl_->ctx, [raw = impl_.get()] {
    error_code ignored;
    raw->acceptor.close(ignored);
    raw->retry.cancel();
  });
  impl_->thread.join();
}

int Holder::Port() const {
  return impl_->port;
}

std::string Holder::Addr() const {
  return impl_->addr;
}

}  // namespace hushgate::http
