/*
 * Runs the HTTP client against a live loopback HTTPS server and checks what Do returns: a status,
 * headers and body, or an error that base::Is matches to a kind. The fixture registers the shared
 * routes plus a few redirecting ones, then starts the server; its tests build clients through a
 * helper that adds the CA file. Redirects, body caps, time-outs and stopping are varied through
 * HttpOptions, the request and a stop token. Tests outside the fixture check URL resolving,
 * loopback recognition, and failures that need no answering server.
 */
#include "os/http_client.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "os/http_routes.h"
#include "os/internal/http.h"
#include "testtls/test_tls.h"

namespace hushgate::os {
namespace {

using namespace std::chrono_literals;

using fixture::Request;

HttpOptions withRedirect(Redirects redirect, int max = 5) {
  HttpOptions o;
  o.Redirect = redirect;
  o.MaxRedirects = max;
  return o;
}

HttpOptions withBodyCap(std::size_t max) {
  HttpOptions o;
  o.MaxBody = max;
  return o;
}

HttpOptions withTimeout(std::chrono::milliseconds timeout) {
  HttpOptions o;
  o.Timeout = timeout;
  return o;
}

// A loopback HTTPS server with a few routes, trusted only through its own test CA.
class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.Ok());
    auto& http = server_.Http();
    // Routes go in before Start, so no request can meet a half-filled table. The "/stall" handler
    // keeps a reference to stall_.
    fixture::AddRoutes(http, stall_);
    http.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/loop", 302);
    });
    // "/chain/N" redirects N times (relative, then absolute-path forms) before "/hello".
    http.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      res.set_content("redirect body", "text/plain");
      res.status = 302;
      // Even numbers send a bare "N-1", which resolves against the folder "/chain/"; odd ones send
      // the whole path. From "/chain/4" the Location values are "3", "/chain/2", "1" and "/hello":
      // four redirects.
      res.set_header("Location", n == 1       ? std::string("/hello")
                                 : n % 2 == 0 ? std::to_string(n - 1)
                                              : "/chain/" + std::to_string(n - 1));
    });
    http.Get("/downgrade", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:1/hello", 302);
    });
    ASSERT_TRUE(server_.Start());
  }

  // A "/stall" handler may still be blocked after its client has given up; releasing it lets the
  // handler return so that the server can shut down.
  void TearDown() override { stall_.Release(); }

  // The CA file is set last on a by-value copy, so a test's other options are kept and its own
  // object is untouched.
  std::unique_ptr<HttpClient> client(HttpOptions options = {}) {
    options.CAFile = ca_.CAFile();
    return NewHttpClient(std::move(options));
  }

  // Declared before server_, which is built from it: members are constructed in this order.
  testtls::TestCA ca_;
  testtls::Server server_{ca_};
  fixture::Stall stall_;
};

TEST_F(HttpsClientTest, GetsThroughTheGivenRootsOnly) {
  const auto res = client()->Do(Request(server_.URL("/hello")));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Body, "hello");
  // The lookup ignores case: the server sent "X-Test". A header that is absent gives a result that
  // tests false.
  EXPECT_EQ(res->Header("x-TEST"), "yes");
  EXPECT_FALSE(res->Header("X-Missing"));

  // The system's trusted roots do not know the test CA.
  const auto untrusted = NewHttpClient({})->Do(Request(server_.URL("/hello")));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(base::Is(untrusted.error(), ErrHttpTLS)) << untrusted.error().Text();
}

TEST_F(HttpsClientTest, RedirectPolicyIsTheCallers) {
  const auto kept = client(withRedirect(Redirects::Keep))->Do(Request(server_.URL("/moved")));
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->Status, 302);
  // Keep hands back the Location as the server sent it, not resolved to a full URL.
  EXPECT_EQ(kept->Header("Location"), "/hello");
  EXPECT_TRUE(kept->Body.empty());

  const auto followed = client()->Do(Request(server_.URL("/moved")));
  ASSERT_TRUE(followed) << followed.error().Text();
  EXPECT_EQ(followed->Status, 200);
  EXPECT_EQ(followed->Body, "hello");
  EXPECT_EQ(followed->Header("X-Test"), "yes");

  // "/loop" points to itself, so only the limit of 3 can end this request.
  const auto looping =
      client(withRedirect(Redirects::Follow, 3))->Do(Request(server_.URL("/loop")));
  ASSERT_FALSE(looping);
  EXPECT_TRUE(base::Is(looping.error(), ErrHttpFailed));
}

TEST_F(HttpsClientTest, EachRedirectIsDecidedByTheCallersRule) {
  const base::Fixed refused{"test: refused"};
  std::vector<std::pair<std::string, int>> asked;
  // The limit of 10 is above any chain used here, so the rule, not the count, decides.
  HttpOptions o = withRedirect(Redirects::Follow, 10);
  // The rule gets the resolved, absolute target and the number of redirects already followed,
  // which is 0 at the first call. It holds references to locals, so they must outlive the client's
  // use of it.
  o.AllowRedirect = [&](const std::string& target, int followed) -> base::Status {
    asked.emplace_back(target, followed);
    if (followed >= 3) {
      return base::Fail(refused);
    }
    return {};
  };
  const auto c = client(o);

  auto three = c->Do(Request(server_.URL("/chain/3")));
  ASSERT_TRUE(three) << three.error().Text();
  EXPECT_EQ(three->Body, "hello");
  const std::vector<std::pair<std::string, int>> want = {
      {server_.URL("/chain/2"), 0}, {server_.URL("/chain/1"), 1}, {server_.URL("/hello"), 2}};
  EXPECT_EQ(asked, want);

  // "/chain/4" asks with counts 0, 1, 2 and 3. The last, from "/chain/1" to "/hello", is refused,
  // so four questions are recorded and the caller's own error comes back, with the page that
  // redirected named in its text.
  asked.clear();
  auto four = c->Do(Request(server_.URL("/chain/4")));
  ASSERT_FALSE(four);
  EXPECT_TRUE(base::Is(four.error(), refused)) << four.error().Text();
  EXPECT_EQ(asked.size(), 4u);
  EXPECT_NE(four.error().Text().find(server_.URL("/chain/1")), std::string::npos);

  // Without a rule the count alone ends it; https never goes down to http.
  const auto counted =
      client(withRedirect(Redirects::Follow, 3))->Do(Request(server_.URL("/chain/4")));
  ASSERT_FALSE(counted);
  EXPECT_TRUE(base::Is(counted.error(), ErrHttpFailed)) << counted.error().Text();
  const auto down = client()->Do(Request(server_.URL("/downgrade")));
  ASSERT_FALSE(down);
  EXPECT_TRUE(base::Is(down.error(), ErrHttpFailed)) << down.error().Text();
}

TEST_F(HttpsClientTest, AStreamedBodyStopsExactlyAtTheCap) {
  std::string got;
  auto req = Request(server_.URL("/chain/2"));
  // Pieces may split the body anywhere, so they are appended. With OnBody set, the response's own
  // Body stays empty.
  req.OnBody = [&](std::string_view piece) -> base::Status {
    got += piece;
    return {};
  };
  const auto redirected = client()->Do(req);
  ASSERT_TRUE(redirected) << redirected.error().Text();
  EXPECT_EQ(got, "hello");  // no redirect's body
  EXPECT_TRUE(redirected->Body.empty());

  // The callback still appends to the same string, so it must be emptied before the bytes are
  // counted. "/big" has 5000 bytes: the callback gets the first 4999, and then the request fails.
  got.clear();
  req.URL = server_.URL("/big");
  const auto capped = client(withBodyCap(4999))->Do(req);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(base::Is(capped.error(), ErrHttpTooLarge)) << capped.error().Text();
  EXPECT_EQ(got.size(), 4999u);

  const base::Fixed full{"test: disk full"};
  // An error from the callback ends the request and comes back as itself, not as a general HTTP
  // failure.
  req.OnBody = [&](std::string_view) -> base::Status { return base::Fail(full); };
  const auto failed = client()->Do(req);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), full)) << failed.error().Text();
}

TEST(ResolveURL, ReadsLocationsAsBrowsersDo) {
  struct Case {
    std::string_view location, want;
  };
  // A relative name replaces everything after the last slash of the path, query included:
  // "list.json" takes the place of "release.json?x=1". Fragments are dropped, and a location with
  // nothing else resolves to an empty string.
  constexpr std::string_view base = "https://a.example:8443/updates/release.json?x=1";
  constexpr Case cases[] = {
      {"https://b.example/f", "https://b.example/f"},
      {"//c.example/g", "https://c.example/g"},
      {"/root#frag", "https://a.example:8443/root"},
      {"list.json", "https://a.example:8443/updates/list.json"},
      {"", ""},
      {"#only", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(internal::ResolveURL(base, c.location), c.want);
  }
  // A base with no path still gets a slash between host and name.
  EXPECT_EQ(internal::ResolveURL("https://a.example", "x"), "https://a.example/x");
}

TEST_F(HttpsClientTest, HeadAndPost) {
  const auto head = client()->Do(Request(server_.URL("/hello"), "HEAD"));
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->Status, 200);
  EXPECT_TRUE(head->Body.empty());
  EXPECT_EQ(head->Header("X-Test"), "yes");

  auto postReq = Request(server_.URL("/echo"), "POST");
  postReq.Headers = {{"X-Mode", "m"}, {"Content-Type", "text/plain"}};
  postReq.Body = "payload";
  const auto post = client()->Do(postReq);
  ASSERT_TRUE(post) << post.error().Text();
  // "/echo" joins the X-Mode header and the body with a colon, so this one string shows that both
  // arrived.
  EXPECT_EQ(post->Body, "m:payload");
}

TEST_F(HttpsClientTest, BodyLargerThanTheCapFails) {
  const auto capped = client(withBodyCap(4999))->Do(Request(server_.URL("/big")));
  ASSERT_FALSE(capped);
  EXPECT_TRUE(base::Is(capped.error(), ErrHttpTooLarge)) << capped.error().Text();

  // The cap is inclusive: a body of exactly 5000 bytes passes a cap of 5000.
  const auto fits = client(withBodyCap(5000))->Do(Request(server_.URL("/big")));
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->Body.size(), 5000u);
}

TEST_F(HttpsClientTest, TimeOutAndDeadlineEndAStalledRequest) {
  const auto timedOut = client(withTimeout(300ms))->Do(Request(server_.URL("/stall")));
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(base::Is(timedOut.error(), ErrHttpTimeout)) << timedOut.error().Text();

  auto pastReq = Request(server_.URL("/hello"));
  // Already past when Do is called, so the request times out although "/hello" would answer at
  // once.
  pastReq.Deadline = std::chrono::steady_clock::now() - 1ms;
  const auto past = client()->Do(pastReq);
  ASSERT_FALSE(past);
  EXPECT_TRUE(base::Is(past.error(), ErrHttpTimeout));
}

TEST_F(HttpsClientTest, StopEndsTheWait) {
  std::stop_source stop;
  auto result = std::async(std::launch::async, [&] {
    return client()->Do(Request(server_.URL("/stall")), stop.get_token());
  });
  // Waits until the handler has the request, so the stop hits one in progress and not one yet to
  // be sent. Entered is a promise and can be set once, hence a single "/stall" request per test.
  stall_.Entered.get_future().wait();
  stop.request_stop();
  const auto res = result.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrHttpCancelled)) << res.error().Text();
}

TEST(HttpClient, RefusesOtherSchemesAndReportsRefusedConnections) {
  const auto client = NewHttpClient(withTimeout(2s));
  const auto file = client->Do(Request("file:///etc/passwd"));
  ASSERT_FALSE(file);
  EXPECT_TRUE(base::Is(file.error(), ErrHttpBadURL)) << file.error().Text();

  // Starting and then destroying a server yields a port that was free a moment ago and now has no
  // listener, so the connection is refused.
  int port = 0;
  {
    testtls::Server closed;
    ASSERT_TRUE(closed.Start());
    port = closed.Port();
  }
  const auto refused = client->Do(Request("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrHttpConnect)) << refused.error().Text();
}

// Sets an environment variable for the life of the value.
class scopedEnv {
 public:
  // Only the pointer to the name is kept, so it must outlive the object; string literals do. The
  // old value is copied before setenv, which may invalidate what getenv returned.
  scopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    ::setenv(name, value, 1);
  }
  // An unset variable is removed again, while one that was set to an empty string is put back as
  // empty.
  ~scopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, perhaps over a later change.
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(HttpsClientTest, LoopbackRequestsIgnoreTheProxyVariables) {
  // A proxy nobody listens on: a request that went through it would fail.
  const scopedEnv http("http_proxy", "http://127.0.0.1:9");
  const scopedEnv https("https_proxy", "http://127.0.0.1:9");
  const scopedEnv all("ALL_PROXY", "http://127.0.0.1:9");
  const auto res = client()->Do(Request(server_.URL("/hello")));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Body, "hello");
}

TEST(IsLoopbackURL, NamesOnlyThePCItself) {
  struct Case {
    std::string_view url;
    bool loopback;
  };
  // All of 127.x.x.x counts, and host names match in any case. The host must match whole:
  // "127.0.0.1.example.org" and "1270.0.0.1" only begin alike. A URL with a user part or without a
  // scheme is refused even when it holds a loopback address.
  constexpr Case cases[] = {
      {"http://127.0.0.1:47653/api/status", true},
      {"http://127.1.2.3/", true},
      {"http://LOCALHOST:80", true},
      {"http://[::1]:47653/x", true},
      {"https://127.0.0.1", true},
      {"http://127.0.0.1.example.org/", false},
      {"http://128.0.0.1/", false},
      {"http://[::2]/", false},
      {"http://user@127.0.0.1/", false},
      {"http://1270.0.0.1/", false},
      {"127.0.0.1:80", false},
      {"http://example.org/?to=127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsLoopbackURL(c.url), c.loopback);
  }
}

}  // namespace
}  // namespace hushgate::os
