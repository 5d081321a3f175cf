// The window's App against a recording HTTP server standing in for the control API: what the
// bridge sends, and how it turns the answers into the texts the page gets.
#include "ui/app.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/server.h"

namespace hushgate::ui {
namespace {

using nlohmann::json;

// A control API double: answers every request with the set status and body, and keeps what
// it was sent.
class FakeAPI {
 public:
  FakeAPI() {
    http::Limits limits;
    limits.MaxBody = 4096;
    auto s = http::Server::Start(
        "127.0.0.1:0",
        [this](const http::Request&) {
          return http::Plan{.Run = [this](const http::Request& r) {
            std::lock_guard l(mu_);
            seen_.push_back(r);
            return answer_;
          }};
        },
        limits);
    EXPECT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }
  int Port() const { return server_->Port(); }
  void Answer(int status, std::string body) {
    std::lock_guard l(mu_);
    answer_.Status = status;
    answer_.ContentType = "application/json";
    answer_.Body = std::move(body);
  }
  std::vector<http::Request> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  http::Response answer_{200, "application/json", {}, "{\"ok\":true}", false};
  std::vector<http::Request> seen_;
  std::unique_ptr<http::Server> server_;
};

std::unique_ptr<App> appOn(int port, Host host = {}) {
  AppOptions o;
  o.Port = port;
  o.Host = std::move(host);
  auto app = NewApp(std::move(o));
  EXPECT_TRUE(app);
  return std::move(*app);
}

// A port nothing listens on: one the system gave and took back.
int closedPort() {
  auto s = http::Server::Listen("127.0.0.1:0");
  EXPECT_TRUE(s);
  const int port = (*s)->Port();
  (*s)->Stop();
  return port;
}

TEST(AppBridge, RequestsOfTheLockOperations) {
  struct Case {
    const char* name;
    std::function<base::Status(App&)> run;
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"cancel without a body object", [](App& a) { return a.CancelRemoval(); },
       "/api/cancel-removal", "{}"},
      {"remove", [](App& a) { return a.Remove(); }, "/api/remove", "{}"},
      {"extend 7", [](App& a) { return a.Extend(7); }, "/api/extend", R"({"days":7})"},
      {"extend -10", [](App& a) { return a.Extend(-10); }, "/api/extend", R"({"minutes":10})"},
      {"extend 0", [](App& a) { return a.Extend(0); }, "/api/extend", R"({"days":0})"},
      {"request removal", [](App& a) { return a.RequestRemoval("p\"w"); }, "/api/request-removal",
       R"({"password":"p\"w"})"},
  };
  for (const Case& c : cases) {
    FakeAPI api;
    auto app = appOn(api.Port());
    EXPECT_TRUE(c.run(*app)) << c.name;
    const auto seen = api.Seen();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].Method, "POST") << c.name;
    EXPECT_EQ(seen[0].Target, c.path) << c.name;
    EXPECT_EQ(seen[0].Body, c.body) << c.name;
    EXPECT_EQ(seen[0].Field("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(seen[0].Field("Host"), "127.0.0.1:" + std::to_string(api.Port())) << c.name;
  }
}

TEST(AppBridge, ErrorAnswersBecomeThePageTexts) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"coded without args", 403,
       R"({"error":"wrong partner password","code":"lock.wrong_password"})",
       "[[lock.wrong_password|]] wrong partner password"},
      {"coded with args", 400,
       R"({"error":"extend by 1 to 365 days","code":"lock.extend_range","args":{"max":365}})",
       R"([[lock.extend_range|{"max":365}]] extend by 1 to 365 days)"},
      {"member names in any case", 403,
       R"({"Error":"locked until x","CODE":"lock.term_active","Args":{"until":"2026-12-20T09:30:00Z"}})",
       R"([[lock.term_active|{"until":"2026-12-20T09:30:00Z"}]] locked until x)"},
      {"uncoded", 409, R"({"error":"busy"})", "busy"},
      {"not JSON", 404, "404 page not found\n", "404 page not found"},
      {"empty error member", 500, "  {\"error\":\"\",\"code\":\"x.y\"}\n",
       "[[x.y|]] {\"error\":\"\",\"code\":\"x.y\"}"},
  };
  for (const Case& c : cases) {
    FakeAPI api;
    api.Answer(c.status, c.body);
    auto app = appOn(api.Port());
    const base::Status st = app->Remove();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }
}

TEST(AppBridge, NoServiceIsServiceDown) {
  auto app = appOn(closedPort());
  const base::Status st = app->CancelRemoval();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "[[app.service_down|]] the Hushgate service is not running");
}

TEST(AppStatus, ServiceFactsWhenTheAPIDoesNotAnswer) {
  struct Case {
    const char* name;
    bool exists;
    bool programOnly;
    bool wantProgramInstalled;
  };
  const std::vector<Case> cases = {
      // Stopped but registered: the program files are not asked about.
      {"service registered", true, true, false},
      {"program files only", false, true, true},
      {"nothing installed", false, false, false},
  };
  for (const Case& c : cases) {
    int programAsked = 0;
    Host host{.ServiceExists =
                  [&](std::string_view name) {
                    EXPECT_EQ(name, "HushgateSvc");
                    return c.exists;
                  },
              .ProgramOnly =
                  [&](const winsys::Paths&) {
                    ++programAsked;
                    return c.programOnly;
                  }};
    auto app = appOn(closedPort(), host);
    const json s = app->Status();
    EXPECT_EQ(s["reachable"], false) << c.name;
    EXPECT_EQ(s["serviceExists"], c.exists) << c.name;
    EXPECT_EQ(s["programInstalled"], c.wantProgramInstalled) << c.name;
    EXPECT_EQ(programAsked, c.exists ? 0 : 1) << c.name;
    // The service's members are there, all zero.
    EXPECT_EQ(s["installed"], false) << c.name;
    EXPECT_EQ(s["blockedDomains"], 0) << c.name;
    EXPECT_FALSE(s.contains("termEndsAt")) << c.name;
  }
}

TEST(AppStatus, WindowMembersFirstThenTheServiceRecord) {
  FakeAPI api;
  api.Answer(200, R"({"installed":true,"hasLock":true,"termEndsAt":"2026-12-20T09:30:00Z",)"
                  R"("blockedDomains":42,"phase":"locked","termMinutes":10080})");
  auto app = appOn(api.Port());
  const nlohmann::ordered_json s = app->Status();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) {
    keys.push_back(it.key());
  }
  ASSERT_GE(keys.size(), 8u);
  EXPECT_EQ(
      std::vector<std::string>(keys.begin(), keys.begin() + 8),
      (std::vector<std::string>{"reachable", "serviceExists", "serverNow", "demo", "devAllowed",
                                "programInstalled", "uninstallMode", "installed"}));
  EXPECT_EQ(s["reachable"], true);
  EXPECT_EQ(s["termEndsAt"], "2026-12-20T09:30:00Z");
  EXPECT_EQ(s["phase"], "locked");
  EXPECT_EQ(s["blockedDomains"], 42);
  EXPECT_EQ(s["demo"], false);
  EXPECT_EQ(s["devAllowed"], false);
  EXPECT_TRUE(base::ParseRFC3339(s["serverNow"].get<std::string>()));
}

TEST(AppStatus, AnUndecodableStatusIsNotReachable) {
  FakeAPI api;
  api.Answer(200, R"({"termEndsAt":"yesterday"})");
  auto app = appOn(api.Port());
  EXPECT_EQ(app->Status()["reachable"], false);
}

TEST(AppCall, OperationsByNameAndTheirRefusals) {
  FakeAPI api;
  auto app = appOn(api.Port());
  struct Case {
    const char* op;
    json args;
    std::string wantError;  // empty: success
  };
  const std::vector<Case> cases = {
      {"DemoSkip", json::array({24}), "demo mode only"},
      {"DemoBlocked", json::array(), "demo mode only"},
      {"DemoPause", json::array(), "demo mode only"},
      {"DemoBypass", json::array(), "demo mode only"},
      {"Extend", json::array({"seven"}), "bad arguments"},
      {"RequestRemoval", json::array(), "bad arguments"},
      {"Nope", json::array(), "no such operation"},
      {"Extend", json::array({30}), ""},
      {"NoteUninstall", json(), ""},
  };
  for (const Case& c : cases) {
    auto r = app->Call(c.op, c.args);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r) << c.op << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.op;
      EXPECT_EQ(r.error().Text(), c.wantError) << c.op;
    }
  }
  auto about = app->Call("About", json());
  ASSERT_TRUE(about);
  EXPECT_EQ((*about)["version"], HUSHGATE_VERSION);
  EXPECT_EQ((*about)["buildDate"], HUSHGATE_BUILD_DATE);
  // NoteUninstall outside demo mode reaches the API.
  bool noted = false;
  for (const http::Request& r : api.Seen()) {
    noted = noted || r.Target == "/api/note-uninstall";
  }
  EXPECT_TRUE(noted);
}

}  // namespace
}  // namespace hushgate::ui
