/*
 * Checks the Windows client's answers and error kinds over plain HTTP, using the routes shared
 * with the HTTPS tests. The fixture runs an httplib server on its own thread, and tests send
 * requests to URLs built from the port it was given. Clients are built with the options under
 * test, covering redirects, body caps, time-outs and stopping. The last test needs no server, as
 * its requests are refused.
 */
#include <httplib.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/http_client.h"
#include "os/http_routes.h"

namespace hushgate::os {
namespace {

using namespace std::chrono_literals;

using fixture::Request;

// WinHTTP against a plain loopback HTTP server on a free port.
class WinHttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::AddRoutes(server_, stall_);
    // Binding comes first so that the port is known before the thread starts; listening then goes
    // on in thread_ until stop.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Without this wait a test could send its request, or TearDown call stop, before the server is
    // running.
    while (!server_.is_running()) {
      std::this_thread::yield();
    }
  }

  // The order matters: a handler still held in "/stall" would keep the server from finishing, and
  // join would then wait for ever. So the handler is released first, then the server stopped, then
  // the thread joined.
  void TearDown() override {
    stall_.Release();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  fixture::Stall stall_;
};

TEST_F(WinHttpClientTest, GetHeadPostAndRedirectPolicy) {
  const auto client = NewHttpClient({});
  const auto res = client->Do(Request(url("/hello")));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Body, "hello");
  EXPECT_EQ(res->Header("x-test"), "yes");

  const auto head = client->Do(Request(url("/hello"), "HEAD"));
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_TRUE(head->Body.empty());

  auto post = Request(url("/echo"), "POST");
  post.Headers = {{"X-Mode", "m"}, {"Content-Type", "text/plain"}};
  post.Body = "payload";
  const auto echoed = client->Do(post);
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_EQ(echoed->Body, "m:payload");

  const auto followed = client->Do(Request(url("/moved")));
  ASSERT_TRUE(followed) << followed.error().Text();
  EXPECT_EQ(followed->Body, "hello");

  // The default options followed "/moved" above; Keep returns the 302 itself, with its Location
  // unresolved.
  HttpOptions keep;
  keep.Redirect = Redirects::Keep;
  const auto kept = NewHttpClient(keep)->Do(Request(url("/moved")));
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->Status, 302);
  EXPECT_EQ(kept->Header("Location"), "/hello");
}

TEST_F(WinHttpClientTest, CapTimeOutAndStop) {
  HttpOptions capped;
  // One byte less than "/big" sends, the smallest excess that must fail.
  capped.MaxBody = 4999;
  const auto big = NewHttpClient(capped)->Do(Request(url("/big")));
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), ErrHttpTooLarge)) << big.error().Text();

  HttpOptions quick;
  quick.Timeout = 300ms;
  const auto stalled = NewHttpClient(quick)->Do(Request(url("/stall")));
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(base::Is(stalled.error(), ErrHttpTimeout)) << stalled.error().Text();
}

TEST_F(WinHttpClientTest, RedirectsDecidedByTheRuleAndABodyStreamedUpToTheCap) {
  const base::Fixed refused{"test: refused"};
  std::vector<std::string> asked;
  HttpOptions o;
  // Allows the first redirect and refuses any later one. "/moved" redirects once, so the rule is
  // asked a single time, with the full URL and a count of 0.
  o.AllowRedirect = [&](const std::string& target, int followed) -> base::Status {
    asked.push_back(target);
    return followed == 0 ? base::Status{} : base::Fail(refused);
  };
  std::string got;
  auto req = Request(url("/moved"));
  req.OnBody = [&](std::string_view piece) -> base::Status {
    got += piece;
    return {};
  };
  const auto followed = NewHttpClient(o)->Do(req);
  ASSERT_TRUE(followed) << followed.error().Text();
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(asked, std::vector<std::string>{url("/hello")});

  // A new client is built from the changed options. The refusal must come back as the caller's own
  // error, not as a general failure.
  o.AllowRedirect = [&](const std::string&, int) -> base::Status { return base::Fail(refused); };
  const auto denied = NewHttpClient(o)->Do(Request(url("/moved")));
  ASSERT_FALSE(denied);
  EXPECT_TRUE(base::Is(denied.error(), refused)) << denied.error().Text();

  // The request's callback still appends to this string; uncleared, the 5 bytes of "hello" would
  // make the count 5004 instead of 4999. The refusing rule stays in the options but does not
  // matter, as "/big" sends no redirect.
  got.clear();
  o.MaxBody = 4999;
  req.URL = url("/big");
  const auto capped = NewHttpClient(o)->Do(req);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(base::Is(capped.error(), ErrHttpTooLarge)) << capped.error().Text();
  EXPECT_EQ(got.size(), 4999u);
}

TEST_F(WinHttpClientTest, StopEndsTheWait) {
  std::stop_source stop;
  // Wine ends the blocked call only at its own time-out, so keep that short.
  HttpOptions options;
  // However the blocked call ends, the error must be ErrHttpCancelled and not ErrHttpTimeout,
  // because a stop was requested.
  options.Timeout = 5s;
  const auto client = NewHttpClient(options);
  auto result = std::async(std::launch::async,
                           [&] { return client->Do(Request(url("/stall")), stop.get_token()); });
  // Stopping only after the handler has been entered makes sure that a request in progress is
  // interrupted.
  stall_.Entered.get_future().wait();
  stop.request_stop();
  const auto res = result.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrHttpCancelled)) << res.error().Text();
}

TEST(WinHttpClient, RefusesOtherSchemesAndRootsFromAFile) {
  const auto file = NewHttpClient({})->Do(Request("file:///c:/windows/win.ini"));
  ASSERT_FALSE(file);
  EXPECT_TRUE(base::Is(file.error(), ErrHttpBadURL)) << file.error().Text();

  // This client does not take roots from a file: it fails with ErrHttpTLS and does not fall back
  // to the system's roots. The file need not exist.
  HttpOptions roots;
  roots.CAFile = "ca.pem";
  const auto refused = NewHttpClient(roots)->Do(Request("https://127.0.0.1:1/"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrHttpTLS));
}

}  // namespace
}  // namespace hushgate::os
