// The HTTP request path of both servers, end to end over loopback: the block page and the
// control API (over a settings file in a temporary folder), each on the real http::Server with
// its own limits. The first byte picks the server; the rest is sent as it is, with "{port}"
// replaced by the API's port so that inputs can pass its Host check. Whatever arrives, the
// answer must be one HTTP/1.1 response head or nothing, and the server must go on serving.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "api_fixture.h"
#include "blockpage/blockpage.h"
#include "check.h"
#include "http/server.h"
#include "service/api.h"

namespace {

namespace asio = boost::asio;
using namespace hushgate;

struct servers {
  servers() {
    page = std::move(*http::Server::Start("127.0.0.1:0", blockpage::Router(), blockpage::Limits()));
    auto listening = http::Server::Listen("127.0.0.1:0", service::API::Limits());
    check(listening.has_value());
    apiServer = std::move(*listening);
    api = fixture.NewAPI(apiServer->Port());
    apiServer->Serve(api->Router());
  }

  apiFixture fixture{"hushgate-http-fuzz"};
  std::unique_ptr<http::Server> page;
  std::unique_ptr<http::Server> apiServer;
  std::unique_ptr<service::API> api;
};

// Sends `bytes`, ends the sending side, and returns what came back before the server closed.
// Asynchronous throughout: libFuzzer's timer signal would cut a blocking connect or read short
// with EINTR and make a sound server look silent.
std::string roundTrip(int port, std::string_view bytes) {
  asio::io_context ctx;
  asio::ip::tcp::socket sock(ctx);
  boost::system::error_code refused;
  std::string out;
  sock.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                     [&](boost::system::error_code ec) {
                       refused = ec;
                       if (ec) {
                         return;
                       }
                       asio::async_write(
                           sock, asio::buffer(bytes.data(), bytes.size()),
                           [&](boost::system::error_code, std::size_t) {
                             boost::system::error_code ignored;
                             sock.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                             asio::async_read(sock, asio::dynamic_buffer(out, std::size_t{1} << 20),
                                              [](boost::system::error_code, std::size_t) {});
                           });
                     });
  ctx.run();
  if (refused) {
    std::fprintf(stderr, "connect to port %d: %s\n", port, refused.message().c_str());
  }
  check(!refused);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static servers s;
  if (size == 0) {
    return 0;
  }
  const bool toAPI = (data[0] & 1) != 0;
  std::string req(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int port = toAPI ? s.apiServer->Port() : s.page->Port();
  for (auto at = req.find("{port}"); at != std::string::npos; at = req.find("{port}", at)) {
    req.replace(at, 6, std::to_string(port));
  }
  const std::string res = roundTrip(port, req);
  check(res.empty() || res.starts_with("HTTP/1.1 ") || res.starts_with("HTTP/1.0 "));
  // The server still answers a plain request.
  if ((data[0] & 0x80) != 0) {
    const std::string plain =
        toAPI ? "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n"
              : std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string again = roundTrip(port, plain);
    check(again.starts_with("HTTP/1.1 200") || again.starts_with("HTTP/1.1 403"));
  }
  return 0;
}
