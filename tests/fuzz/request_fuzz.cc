// The request path of both HTTP servers without sockets, fast enough for long runs: the bytes
// are parsed as a connection parses them (the same parser, limits and conversion), each whole
// request is routed and handled by the block page or the control API (over a settings file in
// a temporary folder), pipelined requests one after the other. The first byte picks the
// server. Checks: every answer has a valid status, and the API's answers are JSON (but for the
// plain 404 of an unknown path).
// The socket side (deadlines, refusals, keep-alive) is fuzzed over loopback by http_fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <nlohmann/json.hpp>

#include "api_fixture.h"
#include "blockpage/blockpage.h"
#include "check.h"
#include "http/internal/request.h"
#include "http/server.h"
#include "service/api.h"

namespace {

using namespace hushgate;

constexpr int apiPort = 47653;

struct handlers {
  apiFixture fixture{"hushgate-request-fuzz"};
  std::unique_ptr<service::API> api = fixture.NewAPI(apiPort);
  http::Router apiRouter = api->Router();
  http::Router pageRouter = blockpage::Router();
  std::size_t apiMaxBody = service::API::Limits().MaxBody;
  std::size_t pageMaxBody = blockpage::Limits().MaxBody;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static handlers h;
  if (size == 0) {
    return 0;
  }
  const bool toAPI = (data[0] & 1) != 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (auto at = in.find("{port}"); at != std::string::npos; at = in.find("{port}", at)) {
    in.replace(at, 6, std::to_string(apiPort));
  }
  std::string_view rest = in;
  // A connection serves requests one after the other until one fails to parse.
  for (int served = 0; served < 8 && !rest.empty(); ++served) {
    http::internal::Parser parser;
    http::internal::Bound(parser, toAPI ? h.apiMaxBody : h.pageMaxBody);
    parser.eager(true);
    boost::system::error_code ec;
    while (!parser.is_done() && !rest.empty()) {
      const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      if (ec || used == 0) {
        break;
      }
      rest.remove_prefix(used);
    }
    if (ec || !parser.is_done()) {
      return 0;  // a refusal or an incomplete request: answered by the connection, not here
    }
    const http::Request req = http::internal::ToRequest(parser.get());
    // As the server does: anything a handler throws is answered 500.
    http::Response res;
    try {
      const http::Plan plan = (toAPI ? h.apiRouter : h.pageRouter)(req);
      check(static_cast<bool>(plan.Run));
      res = plan.Run(req);
    } catch (const std::exception&) {
      continue;
    }
    check(res.Status >= 100 && res.Status <= 599);
    // The API answers JSON, except the plain 404 of a path it does not have.
    const bool plain404 = res.Status == 404 && res.ContentType == "text/plain";
    if (toAPI && !plain404 && !nlohmann::json::accept(res.Body)) {
      std::fprintf(stderr, "%s %s: %d not JSON: %s\n", req.Method.c_str(), req.Target.c_str(),
                   res.Status, res.Body.c_str());
      check(false);
    }
  }
  return 0;
}
