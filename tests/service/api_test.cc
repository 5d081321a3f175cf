// The control API over real HTTP on a loopback port, with a store over a temp file and an
// injected clock.
#include "service/api.h"

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "blocklist/list.h"
#include "lock/lock.h"
#include "os/files.h"
#include "rules/chain.h"
#include "state/store.h"
#include "tempstore/tempstore.h"
#include "userblock/userblock.h"
#include "winsys/internal/rescue.h"

namespace hushgate::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const base::Time T0 = base::Time::Unix(1'800'000'000);

class APITest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::FreshDir("hushgate-api");
    store_ = testsupport::NewFileStore(dir_, *files_);
  }
  void TearDown() override {
    stopServer();
    fs::remove_all(dir_);
  }

  // Starts the API with `adjust` applied to the default options.
  void start(const std::function<void(APIOptions&)>& adjust = {}) {
    auto listening = http::Server::Listen("127.0.0.1:0", API::Limits());
    ASSERT_TRUE(listening) << listening.error().Text();
    server_ = std::move(*listening);
    port_ = server_->Port();
    APIOptions o;
    o.Store = store_.get();
    o.Now = [this] {
      std::lock_guard l(mu_);
      return now_;
    };
    o.TimeOK = [this] { return timeOK_.load(); };
    o.Remove = [this]() -> base::Status {
      removedAt_.set_value(std::chrono::steady_clock::now());
      return {};
    };
    o.Blocked = [] { return std::int64_t{1234}; };
    o.Today = [] { return std::int64_t{7}; };
    o.FailDelay = 300ms;
    o.Port = port_;
    o.Matcher = &combined_;
    o.User = &user_;
    o.Critical = {"critical.example"};
    o.Popular = {"popular.example"};
    o.OnChange = [this] { ++changes_; };
    if (adjust) {
      adjust(o);
    }
    api_ = std::make_unique<API>(std::move(o));
    server_->Serve(api_->Router());
  }
  void stopServer() {
    if (server_) {
      server_->Stop();
    }
    api_.reset();  // joins the API's threads
    server_.reset();
  }

  void setNow(base::Time t) {
    std::lock_guard l(mu_);
    now_ = t;
  }
  void save(const state::Settings& s) { ASSERT_TRUE(store_->Save(s)); }
  // Settings holding a running 30-day lock whose partner password is "right".
  void savePartnerLock() {
    auto l = lock::New({.TermDays = 30, .PartnerPassword = "right", .DelayHours = 24}, T0);
    ASSERT_TRUE(l);
    state::Settings s;
    s.Lock = *l;
    save(s);
  }
  state::Settings load() {
    auto s = store_->Load();
    EXPECT_TRUE(s);
    return s ? *s : state::Settings{};
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10s);
    return c;
  }
  httplib::Result post(const std::string& path, const std::string& body = "{}",
                       httplib::Headers headers = {}) {
    return client().Post(path.c_str(), headers, body, "application/json");
  }
  static json body(const httplib::Result& r) {
    return r ? json::parse(r->body, nullptr, false) : json();
  }

  fs::path dir_;
  std::unique_ptr<os::Files> files_ = os::NewFiles();
  std::unique_ptr<state::Store> store_;
  blocklist::List list_ = blocklist::List::Parse("listed.example\n");
  rules::UserSet user_;
  rules::Combined combined_{list_, user_};
  std::mutex mu_;
  base::Time now_ = T0;
  std::atomic<bool> timeOK_{true};
  std::atomic<int> changes_{0};
  std::promise<std::chrono::steady_clock::time_point> removedAt_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<API> api_;
  int port_ = 0;
};

lock::State termLock(base::Time now, std::int64_t days) {
  auto l = lock::New({.TermDays = days}, now);
  EXPECT_TRUE(l);
  return l ? *l : lock::State{};
}

TEST_F(APITest, GuardRefusesForeignHostsOriginsAndContentTypes) {
  start();
  const std::string port = std::to_string(port_);
  struct Case {
    std::string name;
    std::string method;
    httplib::Headers headers;
    std::string contentType;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain GET", "GET", {}, "", 200, ""},
      {"localhost name", "GET", {{"Host", "localhost:" + port}}, "", 200, ""},
      {"IPv6 loopback name", "GET", {{"Host", "[::1]:" + port}}, "", 200, ""},
      {"another loopback address", "GET", {{"Host", "127.0.0.2:" + port}}, "", 403, "forbidden"},
      {"another port", "GET", {{"Host", "127.0.0.1:1"}}, "", 403, "forbidden"},
      {"host without port", "GET", {{"Host", "127.0.0.1"}}, "", 403, "forbidden"},
      {"non-empty origin", "GET", {{"Origin", "http://127.0.0.1:" + port}}, "", 403, "forbidden"},
      {"empty origin", "GET", {{"Origin", ""}}, "", 200, ""},
      {"charset parameter",
       "POST",
       {},
       "application/json; charset=utf-8",
       415,
       "expected application/json"},
      {"text body", "POST", {}, "text/plain", 415, "expected application/json"},
      {"exact type", "POST", {}, "application/json", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client();
    auto r = c.method == "GET" ? cl.Get("/api/status", c.headers)
                               : cl.Post("/api/status", c.headers, "{}", c.contentType.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    ASSERT_FALSE(r->body.empty());
    EXPECT_EQ(r->body.back(), '\n');
    if (!c.error.empty()) {
      EXPECT_EQ(r->body, R"({"error":")" + c.error + "\"}\n");
    }
  }
}

TEST_F(APITest, RoutesAnswerTheirMethodsAndUnknownPathsGetPlain404) {
  start();
  auto cl = client();
  EXPECT_EQ(cl.Get("/api/status")->status, 200);
  for (const char* path : {"/api/request-removal", "/api/cancel-removal", "/api/extend",
                           "/api/remove", "/api/note-uninstall", "/api/check-site",
                           "/api/add-block", "/api/undo-block", "/api/my-blocks"}) {
    SCOPED_TRACE(path);
    auto r = cl.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->body, "{\"error\":\"POST only\"}\n");
  }
  auto r = cl.Get("/api/nothing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(cl.Get("/api/status/")->status, 404);
  EXPECT_TRUE(removedAt_.get_future().wait_for(0s) == std::future_status::timeout);
}

TEST_F(APITest, StatusKeepsMemberOrderAndLeavesOutEmptyMembers) {
  start();
  // No lock, nothing set: the lock members are false, 0 or absent.
  auto r = client().Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"installed":false,"dev":false,"hasLock":false,"hasPartner":false,)"
                     R"("delayHours":0,"delayMinutes":0,"blockedDomains":1234,"blockedToday":7,)"
                     R"("userBlocks":0,"bypassCount":0,"tamperCount":0,"clockChanges":0,)"
                     R"("uninstallTries":0,"termMinutes":0,"windowMinutes":0,"pauseCount":0,)"
                     R"("wrongPasswords":0})"
                     "\n");

  state::Settings s;
  s.Installed = true;
  s.InstalledAt = T0;
  auto l =
      lock::New({.TermDays = 1, .PartnerPassword = "pw", .DelayHours = 2, .DelayMinutes = 30}, T0);
  ASSERT_TRUE(l);
  l->RemovalRequestedAt = T0.Add(1h);
  s.Lock = *l;
  s.LastTamperWhat = "firewall";
  s.Tampers = {{"firewall", 2}, {"lock file", 1}};
  s.WrongPasswords = 4;
  s.LastWrongPasswordAt = T0.Add(1h);
  s.PasswordRetryAt = T0.Add(2h + 8s);
  s.UserBlocks = {{"a.example", T0}};
  save(s);
  setNow(T0.Add(2h));
  r = client().Get("/api/status");
  ASSERT_TRUE(r);
  const auto j = nlohmann::ordered_json::parse(r->body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) {
    keys.push_back(k);
  }
  const std::vector<std::string> want = {"installed",      "dev",
                                         "hasLock",        "termEndsAt",
                                         "hasPartner",     "delayHours",
                                         "delayMinutes",   "removalRequestedAt",
                                         "delayEndsAt",    "blockedDomains",
                                         "installedAt",    "blockedToday",
                                         "userBlocks",     "bypassCount",
                                         "tamperCount",    "lastTamperWhat",
                                         "tampers",        "clockChanges",
                                         "uninstallTries", "phase",
                                         "phaseEndsAt",    "termMinutes",
                                         "windowMinutes",  "pauseCount",
                                         "wrongPasswords", "lastWrongPasswordAt",
                                         "passwordRetryAt"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["delayMinutes"], 150);
  EXPECT_EQ(j["delayEndsAt"], base::FormatRFC3339(T0.Add(1h + 150min)));
  EXPECT_EQ(j["phase"], "cooldown");
  EXPECT_EQ(j["windowMinutes"], 1440);
  EXPECT_EQ(j["userBlocks"], 1);
  EXPECT_EQ(j["tampers"]["firewall"], 2);
  EXPECT_EQ(j["wrongPasswords"], 4);

  auto back = ParseStatus(r->body);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(base::DumpJSON(ToJSON(*back)) + "\n", r->body);
}

TEST_F(APITest, WrongPasswordsAreAnsweredOneDelayApartAndTheNextIsNotChecked) {
  savePartnerLock();
  start();
  const auto begin = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> took(2);
  std::vector<std::string> codes(2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&, i] {
      auto r = post("/api/request-removal", R"({"password":"wrong"})");
      took[i] = std::chrono::steady_clock::now() - begin;
      codes[i] = r && r->status == 403 ? body(r)["code"].get<std::string>() : "";
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  std::sort(took.begin(), took.end());
  std::sort(codes.begin(), codes.end());
  // The second waited for the first inside the change lock, then fell in its pause (the
  // trusted time stands still here): refused without its password being checked.
  EXPECT_EQ(codes, (std::vector<std::string>{"lock.wrong_password", "service.password_pause"}));
  EXPECT_GE(took[0], 300ms);
  EXPECT_GE(took[1], 300ms);
  EXPECT_EQ(load().WrongPasswords, 1);

  // The right one, once the pause is over, starts the cool-down.
  setNow(T0.Add(300ms));
  auto r = post("/api/request-removal", R"({"password":"right"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["phase"], "cooldown");
  EXPECT_EQ(body(r)["wrongPasswords"], 1);
}

// A service that stops while a wrong password's pause runs stops at once: the answer reaches no
// one, and the pause recorded in the settings still holds the next guess.
TEST_F(APITest, TheAPIsEndCutsAWrongPasswordsPauseShort) {
  savePartnerLock();
  start([](APIOptions& o) { o.FailDelay = 30s; });
  std::thread guess([&] { (void)post("/api/request-removal", R"({"password":"wrong"})"); });
  // The guess is recorded before its pause begins.
  for (int i = 0; i < 500 && load().WrongPasswords == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(load().WrongPasswords, 1);

  const auto t0 = std::chrono::steady_clock::now();
  stopServer();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  guess.join();
  EXPECT_EQ(load().PasswordRetryAt, T0.Add(30s));
}

TEST(PasswordPause, DoublesFromTheFirstUpToTheCap) {
  struct Case {
    std::int64_t run;
    base::Duration want;
  };
  const Case cases[] = {
      {1, 1s}, {2, 2s}, {3, 4s}, {10, 512s}, {11, 15min}, {12, 15min}, {1'000'000'000'000, 15min}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    EXPECT_EQ(PasswordPause(1s, c.run), c.want);
  }
}

// Four guessers in parallel once got 0.9 wrong guesses a second for ever, and the status said
// nothing: each wrong one now doubles the pause, kept in the settings across a restart.
TEST_F(APITest, EachWrongPasswordInARowPausesTwiceAsLongAndIsCounted) {
  auto l = lock::New({.TermDays = 30, .PartnerPassword = "right", .DelayHours = 24}, T0);
  ASSERT_TRUE(l);
  state::Settings s;
  s.Installed = true;
  s.Lock = *l;
  save(s);
  const auto fast = [](APIOptions& o) { o.FailDelay = 1ms; };
  start(fast);
  base::Time t = T0;
  for (std::int64_t run = 1; run <= 4; ++run) {
    SCOPED_TRACE(run);
    setNow(t);
    auto r = post("/api/request-removal", R"({"password":"wrong"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(body(r)["code"], "lock.wrong_password");
    const state::Settings now = load();
    EXPECT_EQ(now.WrongPasswords, run);
    EXPECT_EQ(now.PasswordRetryAt, t.Add(PasswordPause(1ms, run)));
    t = now.PasswordRetryAt;
  }
  // Just before the pause ends the password is not even checked, nor counted; the status
  // shows the count and the end of the pause.
  setNow(t.Add(-1ns));
  auto r = post("/api/request-removal", R"({"password":"right"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(body(r)["code"], "service.password_pause");
  auto st = client().Get("/api/status");
  ASSERT_TRUE(st);
  EXPECT_EQ(body(st)["wrongPasswords"], 4);
  EXPECT_EQ(body(st)["passwordRetryAt"], base::FormatRFC3339(t));
  EXPECT_EQ(body(st)["lastWrongPasswordAt"], base::FormatRFC3339(t.Add(-PasswordPause(1ms, 4))));

  // A restarted service keeps the pause and the run.
  stopServer();
  start(fast);
  r = post("/api/request-removal", R"({"password":"right"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(body(r)["code"], "service.password_pause");
  setNow(t);
  r = post("/api/request-removal", R"({"password":"wrong"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(load().PasswordRetryAt, t.Add(PasswordPause(1ms, 5)));

  // The right password ends the run; the count stays.
  setNow(t.Add(1h));
  r = post("/api/request-removal", R"({"password":"right"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const state::Settings after = load();
  EXPECT_EQ(after.WrongPasswordRun, 0);
  EXPECT_TRUE(after.PasswordRetryAt.IsZero());
  EXPECT_EQ(after.WrongPasswords, 5);
}

TEST_F(APITest, APauseFurtherAheadThanAnyPauseIsNotHonoured) {
  auto l = lock::New({.TermDays = 30, .PartnerPassword = "right", .DelayHours = 24}, T0);
  ASSERT_TRUE(l);
  state::Settings s;
  s.Lock = *l;
  s.WrongPasswordRun = 3;
  s.PasswordRetryAt = T0.Add(MaxPasswordPause + 1s);
  save(s);
  start();
  auto r = post("/api/request-removal", R"({"password":"right"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["phase"], "cooldown");
}

TEST_F(APITest, LockCommandsWaitForTheTrustedTime) {
  state::Settings s;
  s.Lock = termLock(T0, 7);
  save(s);
  timeOK_ = false;
  start();
  for (const char* path :
       {"/api/request-removal", "/api/cancel-removal", "/api/extend", "/api/remove"}) {
    SCOPED_TRACE(path);
    auto r = post(path, R"({"days":1})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, R"({"code":"service.waiting_time","error":"Waiting for the internet time. )"
                       R"(Connect to the internet and try again in a minute."})"
                       "\n");
  }
  EXPECT_EQ(load().Lock, s.Lock);  // nothing changed
}

TEST_F(APITest, ExtendPrefersMinutesAndReportsRangeErrors) {
  state::Settings s;
  s.Lock = termLock(T0, 7);
  save(s);
  start();
  const base::Time end = s.Lock->TermEndsAt;

  auto r = post("/api/extend", R"({"days":3,"minutes":90})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(load().Lock->TermEndsAt, end.Add(90min));

  r = post("/api/extend", R"({"days":0})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(body(r)["code"], "lock.extend_range");
  EXPECT_EQ(body(r)["args"]["max"], 365);
  EXPECT_EQ(load().Lock->TermEndsAt, end.Add(90min));

  r = post("/api/extend", R"({"days":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(load().Lock->TermEndsAt, end.Add(90min + 48h));
}

TEST_F(APITest, ExtendBoundsTheNumbersBeforeConvertingThem) {
  state::Settings s;
  s.Lock = termLock(T0, 7);
  save(s);
  start();
  const base::Time end = s.Lock->TermEndsAt;
  struct Case {
    std::string_view name, body;
  };
  const Case refused[] = {
      {"one minute above 365 days", R"({"minutes":525601})"},
      {"minutes that overflow nanoseconds", R"({"minutes":307445736})"},
      {"largest minutes", R"({"minutes":9223372036854775807})"},
      {"days that overflow nanoseconds", R"({"days":106751992})"},
      {"largest days", R"({"days":9223372036854775807})"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = post("/api/extend", std::string(c.body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(body(r)["code"], "lock.extend_range");
    EXPECT_EQ(body(r)["args"]["max"], 365);
    EXPECT_EQ(load().Lock->TermEndsAt, end);
  }

  auto r = post("/api/extend", R"({"minutes":525600})");  // 365 days, the limit
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(load().Lock->TermEndsAt, end.Add(std::chrono::hours{365 * 24}));
}

TEST_F(APITest, CommandsWithoutLockAnswerTheStatus) {
  start();
  auto r = post("/api/cancel-removal", "not json at all");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body(r)["hasLock"], false);
}

TEST_F(APITest, RemoveWhileLockedRefusesAndRemovesNothing) {
  state::Settings s;
  s.Lock = termLock(T0, 7);
  save(s);
  start();
  auto r = post("/api/remove");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  const json j = body(r);
  EXPECT_EQ(j["code"], "lock.term_active");
  EXPECT_TRUE(j["args"].contains("until"));
  EXPECT_TRUE(j["error"].is_string() && !j["error"].get<std::string>().empty());
  // Keys in ascending order.
  EXPECT_LT(r->body.find("\"args\""), r->body.find("\"code\""));
  EXPECT_LT(r->body.find("\"code\""), r->body.find("\"error\""));
  stopServer();  // joins every thread the API started
  EXPECT_EQ(removedAt_.get_future().wait_for(0s), std::future_status::timeout);
}

TEST_F(APITest, RemoveInTheOpenWindowAnswersFirstAndRemovesLater) {
  state::Settings s;
  s.Lock = termLock(T0, 1);
  save(s);
  setNow(T0.Add(25h));  // inside the window after the one-day term
  start();
  auto removed = removedAt_.get_future();
  auto r = post("/api/remove");
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  ASSERT_EQ(removed.wait_for(10s), std::future_status::ready);
  // The wait starts before the answer is sent; allow for the time the answer took.
  EXPECT_GE(removed.get() - answered, 250ms);
}

TEST_F(APITest, OnlyOneRemovalAtATime) {
  state::Settings s;
  s.Lock = termLock(T0, 1);
  save(s);
  setNow(T0.Add(25h));
  std::atomic<int> removals{0};
  start([&removals](APIOptions& o) {
    o.Remove = [&removals]() -> base::Status {
      ++removals;
      return {};
    };
  });
  constexpr int clients = 5;
  std::vector<int> codes(clients);
  std::vector<std::string> errors(clients);
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&, i] {
      auto r = post("/api/remove");
      codes[i] = r ? r->status : 0;
      if (r && r->status != 200) {
        errors[i] = body(r)["code"].get<std::string>();
      }
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), 1) << testing::PrintToString(codes);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 409), clients - 1);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "service.removing"), clients - 1);
  stopServer();  // the answered removal is performed before the API goes
  EXPECT_EQ(removals, 1);
}

// The window's demo goes on after a removal: once the removal has run, the next one is
// taken, while one still running is refused as with the service.
TEST_F(APITest, RemovalsAgainAfterTheRemovalRanWithoutRemoveOnce) {
  state::Settings s;
  s.Lock = termLock(T0, 1);
  save(s);
  setNow(T0.Add(25h));
  std::atomic<int> removals{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start([&](APIOptions& o) {
    o.RemoveOnce = false;
    o.Remove = [&removals, released]() -> base::Status {
      released.wait();
      ++removals;
      return {};
    };
  });
  auto first = post("/api/remove");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto during = post("/api/remove");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 409);
  release.set_value();
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    std::this_thread::sleep_for(20ms);
    auto again = post("/api/remove");
    ASSERT_TRUE(again);
    status = again->status;
  }
  EXPECT_EQ(status, 200);
  stopServer();
  EXPECT_EQ(removals, 2);
}

TEST_F(APITest, NoteUninstallCountsOnceInTenSeconds) {
  state::Settings s;
  s.Lock = termLock(T0, 7);
  save(s);
  start();
  struct Step {
    base::Duration after;
    std::int64_t tries;
  };
  const Step steps[] = {{0s, 1}, {5s, 1}, {10s, 1}, {10s + 1ns, 2}};
  for (const Step& st : steps) {
    SCOPED_TRACE(base::FormatDuration(st.after));
    setNow(T0.Add(st.after));
    auto r = post("/api/note-uninstall");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body(r)["uninstallTries"], st.tries);
  }

  // In the open window nothing is counted.
  setNow(T0.Add(7 * 24h + 1h));
  EXPECT_EQ(body(post("/api/note-uninstall"))["uninstallTries"], 2);
}

TEST_F(APITest, AddBlockChecksConfirmsAndStopsAtTheLimit) {
  start();
  struct Case {
    std::string name;
    std::string body;
    std::string verdict;
    bool added;
  };
  const std::vector<Case> cases = {
      {"plain site", R"({"domain":"https://www.Site-One.example/path"})", "ok", true},
      {"again", R"({"domain":"site-one.example"})", "already", false},
      {"built-in list", R"({"domain":"listed.example"})", "already", false},
      {"critical", R"({"domain":"critical.example"})", "critical", false},
      {"popular unconfirmed", R"({"domain":"popular.example"})", "popular", false},
      {"popular confirmed", R"({"domain":"popular.example","confirm":true})", "popular", true},
      {"not an address", R"({"domain":"nothing"})", "invalid", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/api/add-block", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body(r)["verdict"], c.verdict);
    EXPECT_EQ(body(r)["added"], c.added);
  }
  EXPECT_TRUE(user_.Match("site-one.example").Blocked());
  EXPECT_EQ(load().UserBlocks.size(), 2u);

  // Fill up to the limit; the 501st is "full".
  state::Settings s = load();
  while (s.UserBlocks.size() < userblock::MaxBlocks) {
    s.UserBlocks.push_back({"s" + std::to_string(s.UserBlocks.size()) + ".example", T0});
  }
  save(s);
  auto r = post("/api/add-block", R"({"domain":"one-more.example"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"verdict":"full","domain":"one-more.example","added":false})"
                     "\n");
  EXPECT_EQ(load().UserBlocks.size(), userblock::MaxBlocks);
  EXPECT_FALSE(user_.Match("one-more.example").Blocked());
  stopServer();
  EXPECT_EQ(changes_, 2);
}

TEST_F(APITest, UndoWorksForTenMinutesExactly) {
  start();
  ASSERT_EQ(post("/api/add-block", R"({"domain":"a.example"})")->status, 200);
  ASSERT_EQ(post("/api/add-block", R"({"domain":"b.example"})")->status, 200);
  ASSERT_EQ(post("/api/add-block", R"({"domain":"c.example"})")->status, 200);

  setNow(T0.Add(10min + 1ns));
  auto r = post("/api/undo-block", R"({"domain":"b.example"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(body(r)["code"], "site.too_late");

  setNow(T0.Add(10min));
  r = post("/api/undo-block", R"({"domain":"https://B.example/"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  EXPECT_FALSE(user_.Match("b.example").Blocked());
  const auto blocks = load().UserBlocks;
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Domain, "a.example");
  EXPECT_EQ(blocks[1].Domain, "c.example");

  r = post("/api/undo-block", R"({"domain":"b.example"})");
  EXPECT_EQ(body(r)["code"], "site.not_listed");
  EXPECT_EQ(r->status, 403);
  r = post("/api/undo-block", R"({"domain":"not an address"})");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(body(r)["code"], "site.not_address");
}

TEST_F(APITest, MyBlocksListsNewestFirst) {
  start();
  EXPECT_EQ(post("/api/my-blocks")->body, "[]\n");
  ASSERT_EQ(post("/api/add-block", R"({"domain":"old.example"})")->status, 200);
  setNow(T0.Add(5min));
  ASSERT_EQ(post("/api/add-block", R"({"domain":"new.example"})")->status, 200);
  setNow(T0.Add(12min));
  const json j = body(post("/api/my-blocks"));
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["domain"], "new.example");
  EXPECT_EQ(j[0]["canUndo"], true);
  EXPECT_EQ(j[0]["undoUntil"], base::FormatRFC3339(T0.Add(15min)));
  EXPECT_EQ(j[1]["domain"], "old.example");
  EXPECT_EQ(j[1]["canUndo"], false);
  EXPECT_EQ(j[1]["at"], base::FormatRFC3339(T0));
}

TEST_F(APITest, SiteRoutesReadAtMost4096Bytes) {
  start();
  std::string exact = R"({"domain":"fine.example"})";
  exact.append(MaxBody - exact.size(), ' ');
  struct Case {
    std::string name;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"4096 bytes", exact, 200},
      {"4097 bytes", exact + " ", 400},
      {"not JSON", "{", 400},
      {"not an object", "[]", 400},
      {"domain of the wrong type", R"({"domain":5})", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/api/check-site", "/api/add-block", "/api/undo-block"}) {
      SCOPED_TRACE(path);
      auto r = post(path, c.body);
      ASSERT_TRUE(r);
      if (c.status == 200) {
        EXPECT_NE(r->status, 400);
      } else {
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, "{\"error\":\"bad request\"}\n");
      }
    }
  }
}

TEST_F(APITest, HugeBodiesAreRefusedWithoutBeingRead) {
  start();
  auto r = post("/api/check-site", std::string(MaxAccepted + 1, ' '));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(body(r)["error"].is_string()) << r->body;
}

// Changes wait for each other on the change lane, behind a wrong partner password's pause;
// status must not wait behind them, and the queue of changes is bounded.
TEST_F(APITest, StatusIsAnsweredWhileChangesQueueAndTheQueueIsBounded) {
  savePartnerLock();
  start([](APIOptions& o) { o.FailDelay = 2s; });
  std::atomic<bool> guessAnswered{false};
  int guessCode = 0;
  std::thread guess([&] {
    auto r = post("/api/request-removal", R"({"password":"wrong"})");
    guessCode = r ? r->status : 0;
    guessAnswered = true;
  });
  std::this_thread::sleep_for(200ms);  // the guess holds the change lane for over 2 s

  constexpr int extra = 4;
  std::vector<int> codes(MaxQueuedChanges - 1 + extra);
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    ts.emplace_back([&, i] {
      auto r = post("/api/cancel-removal");
      codes[i] = r ? r->status : 0;
    });
  }
  auto st = client().Get("/api/status");
  const bool statusFirst = !guessAnswered;
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
  EXPECT_TRUE(statusFirst) << "status waited for the password check";
  for (auto& t : ts) {
    t.join();
  }
  guess.join();
  EXPECT_EQ(guessCode, 403);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 200), MaxQueuedChanges - 1)
      << testing::PrintToString(codes);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 503), extra) << testing::PrintToString(codes);
}

TEST_F(APITest, StoreFailuresAre500WithTheStoreText) {
  start();
  std::ofstream(dir_ / "state.json") << "{not json";  // no vault to restore it from
  for (const char* path : {"/api/status", "/api/note-uninstall", "/api/my-blocks"}) {
    SCOPED_TRACE(path);
    auto r = post(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << r->body;
    const json j = body(r);
    ASSERT_TRUE(j.is_object()) << r->body;
    EXPECT_FALSE(j["error"].get<std::string>().empty());
  }
}

// The rescue script is shipped as it stands and so names the API's address itself: it must be
// the port the service listens on.
TEST(APIPortTest, IsThePortTheRescueScriptAsks) {
  const std::string url = "'http://127.0.0.1:" + std::to_string(APIPort) + "/api/status'";
  EXPECT_NE(winsys::rescueScript().find(url), std::string_view::npos) << url;
}

}  // namespace
}  // namespace hushgate::service
