// The browser bridge over real HTTP: who may call the App, and what a call answers.
#include "ui/web_bridge.h"

#include <httplib.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/app.h"

namespace hushgate::ui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Bridge : public testing::Test {
 protected:
  void SetUp() override {
    AppOptions o;
    o.Port = 1;  // nothing answers there: the status says not reachable
    auto a = NewApp(std::move(o));
    ASSERT_TRUE(a);
    app_ = std::move(*a);
    auto b = WebBridge::Start("127.0.0.1:0", *app_, [this] { ++quits_; });
    ASSERT_TRUE(b) << b.error().Text();
    bridge_ = std::move(*b);
  }

  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers,
                       const char* type = "application/json") {
    httplib::Client c("127.0.0.1",
                      std::stoi(bridge_->Host().substr(bridge_->Host().rfind(':') + 1)));
    c.set_read_timeout(10s);
    return c.Post(path.c_str(), headers, body, type);
  }
  httplib::Headers good() const {
    return {{"Host", bridge_->Host()}, {std::string(KeyHeader), bridge_->Key()}};
  }

  std::unique_ptr<App> app_;
  std::unique_ptr<WebBridge> bridge_;
  std::atomic<int> quits_{0};
};

TEST_F(Bridge, RefusesForeignHostsOriginsAndCallsWithoutTheKey) {
  const std::string call = R"({"op":"About","args":[]})";
  struct Case {
    const char* name;
    httplib::Headers headers;
    const char* type;
    int want;
  };
  const std::string host = bridge_->Host();
  const std::string key = bridge_->Key();
  const std::string port = host.substr(host.rfind(':') + 1);
  const std::string k(KeyHeader);
  const std::vector<Case> cases = {
      {"right", {{"Host", host}, {k, key}}, "application/json", 200},
      {"same origin",
       {{"Host", host}, {k, key}, {"Origin", "http://" + host}},
       "application/json",
       200},
      {"foreign origin",
       {{"Host", host}, {k, key}, {"Origin", "http://evil.example"}},
       "application/json",
       403},
      {"null origin", {{"Host", host}, {k, key}, {"Origin", "null"}}, "application/json", 403},
      {"localhost name", {{"Host", "localhost:" + port}, {k, key}}, "application/json", 403},
      {"rebound name", {{"Host", "evil.example:" + port}, {k, key}}, "application/json", 403},
      {"no key", {{"Host", host}}, "application/json", 403},
      {"wrong key", {{"Host", host}, {k, std::string(key.size(), '0')}}, "application/json", 403},
      {"short key", {{"Host", host}, {k, key.substr(0, 10)}}, "application/json", 403},
      {"form post", {{"Host", host}, {k, key}}, "text/plain", 415},
  };
  for (const Case& c : cases) {
    auto r = post("/bridge/call", call, c.headers, c.type);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.want) << c.name << ": " << r->body;
  }
  EXPECT_EQ(quits_, 0);
}

TEST_F(Bridge, CallsAnswerResultsAndErrors) {
  auto r = post("/bridge/call", R"({"op":"About","args":[]})", good());
  ASSERT_TRUE(r);
  json j = json::parse(r->body);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["result"]["version"], HUSHGATE_VERSION);

  r = post("/bridge/call", R"({"op":"Remove"})", good());
  ASSERT_TRUE(r);
  j = json::parse(r->body);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "[[app.service_down|]] the Hushgate service is not running");

  r = post("/bridge/call", R"({"op":"DemoSkip","args":[24]})", good());
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["error"], "demo mode only");

  r = post("/bridge/call", R"(["Status"])", good());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  r = post("/bridge/quit", "{}", good());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(quits_, 1);
}

TEST_F(Bridge, ServesThePageToItsOwnHostOnly) {
  const int port = std::stoi(bridge_->Host().substr(bridge_->Host().rfind(':') + 1));
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/", {{"Host", bridge_->Host()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("<title>Hushgate</title>"), std::string::npos);
  EXPECT_NE(r->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
  r = c.Get("/i18n.js", {{"Host", bridge_->Host()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("function errText"), std::string::npos);
  r = c.Get("/secret.txt", {{"Host", bridge_->Host()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  r = c.Get("/", {{"Host", "evil.example:" + std::to_string(port)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_TRUE(bridge_->URL().starts_with("http://" + bridge_->Host() + "/#k="));
}

TEST(BridgeAddress, OnlyLoopback) {
  AppOptions o;
  o.Port = 1;
  auto app = NewApp(std::move(o));
  ASSERT_TRUE(app);
  for (const char* addr : {"0.0.0.0:0", ":0", "192.168.1.10:0", "localhost:0"}) {
    auto b = WebBridge::Start(addr, **app, {});
    EXPECT_FALSE(b) << addr;
  }
}

}  // namespace
}  // namespace hushgate::ui
