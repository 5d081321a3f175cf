#include "blockpage/blockpage.h"

#include <httplib.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hushgate::blockpage {
namespace {

TEST(Pick, TakesTheFirstLanguageWithAText) {
  struct Case {
    const char* name;
    std::string header;
  };
  const Case cases[] = {
      {"german first, english last", "de-DE,de;q=0.9,en;q=0.8"},
      {"region subtag in capitals", "EN-GB"},
      {"star alone", "*"},
      {"empty", ""},
      {"blanks and parameters", " ;q=1 , en-us ; q=0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [lang, text] = Pick(c.header);
    EXPECT_EQ(lang, "en");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->After, " is on your block list.");
  }
}

TEST(Render, EscapesEveryValueInOnePass) {
  const Text text{"T&T", "H", "<b>", "'a\"", "%HOST%"};
  const std::string html = Render("en", "<script>&x", text);
  EXPECT_NE(html.find("<code>&lt;script&gt;&amp;x</code>&#39;a&#34;</p>"), std::string::npos);
  EXPECT_NE(html.find("<title>T&amp;T</title>"), std::string::npos);
  EXPECT_NE(html.find("<p>&lt;b&gt;<code>"), std::string::npos);
  // An inserted value is not searched for placeholders again.
  EXPECT_NE(html.find("<p>%HOST%</p>"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
}

TEST(HostOnly, DropsThePort) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"blocked.test:8080", "blocked.test"},
      {"blocked.test", "blocked.test"},
      {"[::1]:80", "::1"},
      {"[::1]", "[::1]"},
      {"::1", "::1"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HostOnly(c.in), c.out);
  }
}

std::unique_ptr<http::Server> startPage(HitFunc onHit = {}) {
  auto server = http::Server::Start("127.0.0.1:0", Router(std::move(onHit)), Limits());
  EXPECT_TRUE(server) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

TEST(Serve, AnswersEveryPathAndMethodWith403) {
  std::vector<std::string> hits;
  std::mutex mu;
  auto server = startPage([&](std::string_view host) {
    std::lock_guard lock(mu);
    hits.emplace_back(host);
  });
  ASSERT_NE(server, nullptr);
  const int port = server->Port();

  httplib::Client client("127.0.0.1", port);
  const httplib::Headers headers = {{"Host", "bad<site>.test:8080"},
                                    {"Accept-Language", "de-DE,de;q=0.9,en;q=0.8"}};
  auto get = client.Get("/favicon.ico", headers);
  auto post = client.Post("/some/path?x=1", headers, "", "text/plain");
  auto del = client.Delete("/", headers);
  for (const auto* r : {&get, &post, &del}) {
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->status, 403);
    EXPECT_EQ((*r)->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ((*r)->get_header_value("Content-Language"), "en");
    EXPECT_EQ((*r)->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE((*r)->body.find("<code>bad&lt;site&gt;.test</code> is on your block list."),
              std::string::npos);
  }
  server->Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(hits, std::vector<std::string>(3, "bad<site>.test"));
}

// A body is never read, but the page still names the site: a form posted or a file put to a
// blocked site shows the same page as a visit.
TEST(Serve, RequestWithABodyGetsThePageWithItsHost) {
  auto server = startPage();
  ASSERT_NE(server, nullptr);
  const int port = server->Port();
  const httplib::Headers headers = {{"Host", "bad<site>.test:8080"}};
  const std::string large(256 * 1024, 'x');
  struct Case {
    const char* name;
    std::function<httplib::Result(httplib::Client&)> send;
  };
  const Case cases[] = {
      {"small form",
       [&](httplib::Client& c) {
         return c.Post("/form", headers, "a=1", "application/x-www-form-urlencoded");
       }},
      {"put", [&](httplib::Client& c) { return c.Put("/file", headers, "data", "text/plain"); }},
      {"body larger than any buffer",
       [&](httplib::Client& c) { return c.Post("/upload", headers, large, "text/plain"); }},
      {"chunked body",
       [&](httplib::Client& c) {
         return c.Post(
             "/stream", headers,
             [](std::size_t offset, httplib::DataSink& sink) {
               if (offset == 0) {
                 sink.write("abc", 3);
               }
               sink.done();
               return true;
             },
             "text/plain");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client client("127.0.0.1", port);
    const auto r = c.send(client);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->get_header_value("Connection"), "close");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    EXPECT_NE(r->body.find("<code>bad&lt;site&gt;.test</code> is on your block list."),
              std::string::npos)
        << r->body;
  }
}

// A browser keeps connections open after its answers (keep-alive, preconnects). They must not
// hold the server's threads while a new connection waits for its page.
TEST(Serve, ConnectionsLeftOpenDoNotKeepOthersWaiting) {
  auto server = startPage();
  ASSERT_NE(server, nullptr);
  const int port = server->Port();

  // More open connections than any small pool has threads, each after one answer.
  std::vector<std::unique_ptr<httplib::Client>> held;
  for (int i = 0; i < 8; ++i) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_keep_alive(true);
    const auto r = c->Get("/");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 403);
    held.push_back(std::move(c));
  }
  // httplib keeps a connection open for 5 s after an answer unless the server ends it.
  httplib::Client late("127.0.0.1", port);
  late.set_read_timeout(2, 0);
  const auto r = late.Get("/");
  ASSERT_TRUE(r) << "no page while earlier connections stay open: "
                 << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 403);
}

}  // namespace
}  // namespace hushgate::blockpage
