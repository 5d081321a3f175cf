#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "trustedtime/clock.h"

#ifndef HUSHGATE_NO_TLS_TESTS
#include "fakehttp/fake_http.h"
#include "os/http_client.h"
#include "testtls/test_tls.h"
#endif

namespace hushgate::trustedtime {
namespace {

using namespace std::chrono_literals;

TEST(TrustedtimeParseHTTPDate, ReadsTheThreeHTTPDateForms) {
  struct Case {
    std::string_view in, want;  // empty want: refused
  };
  constexpr Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"Sun Nov  6 08:49:37 1994", "1994-11-06T08:49:37Z"},
      {"Tue, 15 Dec 2026 23:59:59 GMT", "2026-12-15T23:59:59Z"},
      {"Tuesday, 15-Dec-26 00:00:00 GMT", "2026-12-15T00:00:00Z"},
      {"Thu Feb 29 12:00:00 2024", "2024-02-29T12:00:00Z"},
      {" Sun, 06 Nov 1994 08:49:37 GMT ", "1994-11-06T08:49:37Z"},
      {"Sun, 06 Nov 1994 08:49:37 UTC", ""},
      {"Sun, 6 Nov 1994 08:49:37 GMT", ""},
      {"Sun, 31 Nov 1994 08:49:37 GMT", ""},
      {"Thu Feb 29 12:00:00 2023", ""},
      {"Sun, 06 Nov 1994 24:00:00 GMT", ""},
      {"Sun, 06 Foo 1994 08:49:37 GMT", ""},
      {"2026-12-15T10:00:00Z", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto t = ParseHTTPDate(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(t);
      EXPECT_TRUE(base::Is(t.error(), ErrNoDate));
    } else {
      ASSERT_TRUE(t) << t.error().Text();
      EXPECT_EQ(base::FormatRFC3339(*t), c.want);
    }
  }
}

TEST(TrustedtimeDefaultSources, ThreeHTTPSHomePagesInOrder) {
  const auto addresses = DefaultAddresses();
  ASSERT_EQ(addresses.size(), 3u);
  for (const std::string& a : addresses) {
    EXPECT_TRUE(a.starts_with("https://")) << a;
  }
  int made = 0;
  const auto sources = DefaultSources([&made] {
    ++made;
    return HeadDate();
  });
  EXPECT_EQ(sources.size(), 3u);
  EXPECT_EQ(made, 3);  // one client per source
}

#ifndef HUSHGATE_NO_TLS_TESTS

// The head request as the service wires it: its own client, redirects kept, the given roots.
HeadDate headOver(std::shared_ptr<const os::HttpClient> client) {
  return [client](const std::string& address, std::stop_token stop,
                  std::chrono::steady_clock::time_point deadline)
             -> base::Result<std::optional<std::string>> {
    os::HttpRequest req;
    req.Method = "HEAD";
    req.URL = address;
    req.Deadline = deadline;
    auto res = client->Do(req, std::move(stop));
    if (!res) {
      return std::unexpected(std::move(res.error()));
    }
    const auto date = res->Header("Date");
    return date ? std::optional<std::string>(std::string(*date)) : std::nullopt;
  };
}

HeadDate headOver(const std::string& caFile) {
  os::HttpOptions options;
  options.Timeout = 8s;
  options.Redirect = os::Redirects::Keep;
  options.CAFile = caFile;
  return headOver(std::shared_ptr<const os::HttpClient>(os::NewHttpClient(options)));
}

TEST(TrustedtimeDefaultSources, AsksTheThreeHomePagesInOrderWithHead) {
  auto fake = std::make_shared<fakehttp::FakeHttpClient>();
  const auto addresses = DefaultAddresses();
  const char* dates[] = {"Tue, 15 Dec 2026 10:00:00 GMT", "Tue, 15 Dec 2026 10:00:40 GMT",
                         "Tue, 15 Dec 2026 23:00:00 GMT"};
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    os::HttpResponse res;
    res.Status = 301;
    res.Headers = {{"Date", dates[i]}};
    fake->Respond("HEAD", addresses[i], res);
  }
  Clock clock(base::Time(), DefaultSources([&fake] { return headOver(fake); }));
  ASSERT_TRUE(clock.Sync());
  const auto asked = fake->Requests();
  ASSERT_EQ(asked.size(), 3u);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].Method, "HEAD");
    EXPECT_EQ(asked[i].URL, addresses[i]);
    EXPECT_TRUE(asked[i].Deadline.has_value());
  }
  EXPECT_GE(clock.Now().Time, base::ParseRFC3339("2026-12-15T10:00:40Z").value());

  fake->FailWith(base::Error("offline"));
  EXPECT_FALSE(clock.Sync());
  EXPECT_TRUE(clock.Now().Known);  // the old anchor stays
}

TEST(TrustedtimeHTTPSDate, ReadsTheDateHeaderOfALocalHTTPSServer) {
  testtls::TestCA ca;
  ASSERT_TRUE(ca.Ok());
  testtls::Server server(ca);
  const auto dated = [&server](const std::string& path, std::string date) {
    server.Http().Get(path, [date](const httplib::Request&, httplib::Response& res) {
      res.set_header("Date", date);
      res.set_content("x", "text/plain");
    });
  };
  dated("/rfc1123", "Tue, 15 Dec 2026 10:00:00 GMT");
  dated("/rfc850", "Tuesday, 15-Dec-26 10:00:30 GMT");
  dated("/asctime", "Tue Dec 15 10:01:00 2026");
  dated("/garbled", "yesterday");
  server.Http().Get("/none", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  server.Http().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Date", "Tue, 15 Dec 2026 09:00:00 GMT");
    res.set_redirect("/rfc1123", 301);
  });
  ASSERT_TRUE(server.Start());

  struct Case {
    std::string path, want;  // empty want: the source fails
  };
  const Case cases[] = {
      {"/rfc1123", "2026-12-15T10:00:00Z"},
      {"/rfc850", "2026-12-15T10:00:30Z"},
      {"/asctime", "2026-12-15T10:01:00Z"},
      {"/moved", "2026-12-15T09:00:00Z"},  // the redirect's own date, not followed
      {"/none", ""},
      {"/garbled", ""},
  };
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Source source = HTTPSDate(server.URL(c.path), headOver(ca.CAFile()));
    const auto t = source({}, deadline);
    if (c.want.empty()) {
      ASSERT_FALSE(t);
      EXPECT_TRUE(base::Is(t.error(), ErrNoDate)) << t.error().Text();
    } else {
      ASSERT_TRUE(t) << t.error().Text();
      EXPECT_EQ(base::FormatRFC3339(*t), c.want);
    }
  }

  // Without the test root the server is not trusted, and the source fails.
  const auto untrusted = HTTPSDate(server.URL("/rfc1123"), headOver(""))({}, deadline);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(base::Is(untrusted.error(), os::ErrHttpTLS));

  // A clock over three such sources agrees on the two that answer alike.
  Clock clock(base::Time(), {HTTPSDate(server.URL("/none"), headOver(ca.CAFile())),
                             HTTPSDate(server.URL("/rfc1123"), headOver(ca.CAFile())),
                             HTTPSDate(server.URL("/rfc850"), headOver(ca.CAFile()))});
  ASSERT_TRUE(clock.Sync());
  const Reading r = clock.Now();
  EXPECT_TRUE(r.Known);
  EXPECT_GE(r.Time, base::ParseRFC3339("2026-12-15T10:00:30Z").value());
}

#endif

}  // namespace
}  // namespace hushgate::trustedtime
