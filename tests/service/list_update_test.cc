// List updates end to end: the service core's update loop on a manual clock fetches signed
// list documents from a local HTTPS update site (a certificate authority made for this run),
// puts their domains into the overlay, saves the document and records it; lookups over real
// DNS show what is blocked. Documents are signed with a key made for this run, which the test
// build takes as key 2.
#include "service/list_update.h"

#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "blocklist/list.h"
#include "dnsstub/stub.h"
#include "dnswire/message.h"
#include "e2e/dns_client.h"
#include "os/files.h"
#include "release/release.h"
#include "selfupdate/selfupdate.h"
#include "service/core.h"
#include "service/manual_clock.h"
#include "sign/seal.h"
#include "tempstore/tempstore.h"
#include "testtls/test_tls.h"

namespace hushgate::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::ManualClock;
using nlohmann::ordered_json;

// Every loop of a core whose hooks are all empty, the update loop included.
constexpr int allLoops = 8;

base::Time at(std::string_view rfc3339) {
  return *base::ParseRFC3339(rfc3339);
}

int portOf(std::string_view addr) {
  int port = 0;
  const auto p = addr.substr(addr.rfind(':') + 1);
  std::from_chars(p.data(), p.data() + p.size(), port);
  return port;
}

// What the update site answers at /updates/list.json.
struct Site {
  std::mutex mu;
  std::string doc;           // guarded by mu
  std::string redirectTo;    // guarded by mu; when set, a 302 there instead of the document
  std::atomic<int> hits{0};  // requests of /updates/list.json
  std::atomic<int> hops{0};  // requests of /hop/N
  std::atomic<int> docs{0};  // requests of /list-doc
};

class ListUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.Ok());
    auto kp = sign::NewKeyPair();
    ASSERT_TRUE(kp.has_value());
    key_ = *kp;
    serve(site_, server_);
    ASSERT_TRUE(server_.Start());
    // Another HTTPS origin on this PC, trusted but not one of the publisher's.
    serve(elsewhere_, otherServer_);
    ASSERT_TRUE(otherServer_.Start());
    release::SetTestChannel({{{2, key_.Public}}, server_.URL("")});

    auto stub = dnsstub::Stub::Start({});
    ASSERT_TRUE(stub) << stub.error().Text();
    stub_ = std::move(*stub);
    dir_ = testsupport::FreshDir("hushgate-listupdate");
    store_ = testsupport::NewFileStore(dir_, *files_);
    ASSERT_TRUE(store_->Update([](state::Settings& s) -> base::Status {
      s.Installed = true;
      return {};
    }));
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard l(logMu_);
      log_ += line;
    });
  }
  void TearDown() override {
    core_.reset();
    base::SetLogSink({});
    release::SetTestChannel({});
    fs::remove_all(dir_);
  }

  // Routes of a test HTTPS server: the document (or a redirect), and /hop/N, which redirects
  // to /hop/N-1 and at /hop/0 to the document.
  static void serve(Site& site, testtls::Server& server) {
    server.Http().Get("/updates/list.json",
                      [&site](const httplib::Request&, httplib::Response& res) {
                        ++site.hits;
                        std::lock_guard l(site.mu);
                        if (!site.redirectTo.empty()) {
                          res.status = 302;
                          res.set_header("Location", site.redirectTo);
                          return;
                        }
                        res.set_content(site.doc, "application/json");
                      });
    server.Http().Get(
        R"(/hop/(\d+))", [&site](const httplib::Request& req, httplib::Response& res) {
          ++site.hops;
          const int n = std::stoi(req.matches[1]);
          res.status = 302;
          res.set_header("Location", n == 0 ? "/list-doc" : "/hop/" + std::to_string(n - 1));
        });
    server.Http().Get("/list-doc", [&site](const httplib::Request&, httplib::Response& res) {
      ++site.docs;
      std::lock_guard l(site.mu);
      res.set_content(site.doc, "application/json");
    });
  }

  std::string listDoc(std::int64_t seq, const std::vector<std::string>& add,
                      std::string expires = "2099-12-31", std::size_t padTo = 0) const {
    ordered_json l{{"seq", seq}, {"expires", expires}, {"date", "2026-12-10"}, {"add", add}};
    std::string doc = sign::Seal(release::KindList, 2, l.dump(), key_.Secret);
    if (padTo > 0) {
      // An unknown member, which a list document may carry, brings it to exactly padTo bytes.
      l["pad"] = "";
      const std::size_t bare = sign::Seal(release::KindList, 2, l.dump(), key_.Secret).size();
      l["pad"] = std::string(padTo - bare, 'p');
      doc = sign::Seal(release::KindList, 2, l.dump(), key_.Secret);
    }
    return doc;
  }
  void publish(std::string doc, std::string redirectTo = "") {
    std::lock_guard l(site_.mu);
    site_.doc = std::move(doc);
    site_.redirectTo = std::move(redirectTo);
  }

  CoreOptions options() {
    CoreOptions o;
    o.DataDir = dir_.string();
    o.Addrs = Listen{
        .DNSv4 = "127.0.0.1:0", .DNSv6 = "", .Page = {}, .APIAddr = "127.0.0.1", .APIPort = 0};
    o.ListText = "listed.example\n";
    o.Upstreams = [this](const state::Settings&) {
      return std::vector<std::string>{stub_->Addr()};
    };
    o.FlushDNSCache = [this] { ++flushes_; };
    o.Now = [this] { return clock_.Now(); };
    o.Monotonic = [this] { return clock_.Monotonic(); };
    o.Sleep = [this](const base::Context& ctx, base::Duration d) { return clock_.Sleep(ctx, d); };
    o.FS = files_.get();
    o.NewHttp = [this](os::HttpOptions opts) {
      opts.CAFile = ca_.CAFile();
      return os::NewHttpClient(std::move(opts));
    };
    o.Random = [this](std::uint32_t below) { return std::min(jitter_.load(), below - 1); };
    return o;
  }
  void start() {
    core_ = std::make_unique<Core>(*store_, options());
    ASSERT_TRUE(core_->Start());
    ASSERT_TRUE(clock_.BlockUntil(allLoops));
    dnsPort_ = portOf(core_->DNSAddrs().at(0));
  }
  // Moves time on by `d` step by step, each loop's every pass at its time.
  void run(base::Duration d) { ASSERT_TRUE(clock_.Run(d, allLoops)); }
  // Moves time on by `d` at once, as after a long sleep of the PC: each loop wakes once.
  void jump(base::Duration d) {
    clock_.Advance(d);
    ASSERT_TRUE(clock_.BlockUntil(allLoops));
  }

  // Whether the filter answers `name` with loopback (blocked) over UDP.
  bool blocked(const std::string& name) const {
    static std::atomic<std::uint16_t> id{1};
    const auto answer = e2e::ExchangeUDP(dnsPort_, *dnswire::Query(id++, name, 1));
    if (!answer) {
      ADD_FAILURE() << "no answer for " << name;
      return false;
    }
    const auto records = dnswire::ParseAnswers(*answer);
    return records && records->size() == 1 && (*records)[0].Addr[0] == 127;
  }
  std::string log() {
    std::lock_guard l(logMu_);
    return log_;
  }
  int logCount(std::string_view line) {
    const std::string text = log();
    int n = 0;
    for (auto p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) {
      ++n;
    }
    return n;
  }
  state::Settings settings() { return *store_->Load(); }
  std::string saved() const {
    std::ifstream in(dir_ / ListCacheName, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void save(const std::string& doc) const {
    std::ofstream(dir_ / ListCacheName, std::ios::binary) << doc;
  }
  // Waits (real time, bounded) for the background flushes to reach `n`.
  bool flushed(int n) const {
    for (int i = 0; i < 500 && flushes_.load() < n; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return flushes_.load() == n;
  }

  testtls::TestCA ca_;
  testtls::Server server_{ca_};
  testtls::Server otherServer_{ca_};
  Site site_;
  Site elsewhere_;
  std::unique_ptr<dnsstub::Stub> stub_;
  sign::KeyPair key_;
  fs::path dir_;
  std::unique_ptr<os::Files> files_ = os::NewFiles();
  std::unique_ptr<state::Store> store_;
  ManualClock clock_{at("2026-12-14T09:30:00Z")};
  std::atomic<std::uint32_t> jitter_{0};
  std::atomic<int> flushes_{0};
  int dnsPort_ = 0;
  std::mutex logMu_;
  std::string log_;
  std::unique_ptr<Core> core_;  // last: stopped first
};

TEST_F(ListUpdateTest, AppliesOnceLeavingOutProtectedAndKnownSites) {
  // google.com is protected; co.uk is the parent of the protected bbc.co.uk; listed.example is
  // on the built-in list already.
  const std::string doc = listDoc(
      5, {"new-adult.example", "google.com", "co.uk", "listed.example", "www.more.example"});
  publish(doc);
  jitter_ = 17 * 60;
  start();
  EXPECT_NE(log().find("started: 1 blocked domains (+0 from the list update)"), std::string::npos)
      << log();
  EXPECT_FALSE(blocked("x.new-adult.example"));

  run(selfupdate::FirstCheck - 1s);
  EXPECT_EQ(site_.hits, 0);
  run(1s);
  EXPECT_EQ(site_.hits, 1);
  EXPECT_TRUE(blocked("x.new-adult.example"));
  EXPECT_TRUE(blocked("www.more.example"));
  EXPECT_FALSE(blocked("more.example"));
  EXPECT_FALSE(blocked("google.com"));
  EXPECT_FALSE(blocked("www.bbc.co.uk"));
  EXPECT_TRUE(blocked("listed.example"));  // the built-in list's, as before
  EXPECT_EQ(logCount("list update: 2 entries left out because they would block a protected site"),
            1)
      << log();
  EXPECT_EQ(logCount("list update: number 5 (2026-12-10) applied: 2 more sites blocked"), 1)
      << log();
  const auto s = settings();
  EXPECT_EQ(s.ListSeq, 5);
  EXPECT_EQ(s.ListDate, "2026-12-10");
  EXPECT_EQ(saved(), doc);
  EXPECT_EQ(fs::status(dir_ / ListCacheName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir_ / "list-update.json.tmp"));
  EXPECT_TRUE(flushed(2));  // the start's, and this one

  // The next check comes after the period and the drawn delay; the same document again
  // changes nothing.
  jump(selfupdate::CheckEvery + 17min - 1s);
  EXPECT_EQ(site_.hits, 1);
  run(1s);
  EXPECT_EQ(site_.hits, 2);
  EXPECT_EQ(logCount("applied"), 1) << log();
  EXPECT_TRUE(flushed(2));  // the start's, and this one
  EXPECT_EQ(settings().ListSeq, 5);
}

TEST_F(ListUpdateTest, AllKnownDomainsStillRaiseTheSequence) {
  publish(listDoc(3, {"listed.example", "sub.listed.example"}));
  start();
  run(selfupdate::FirstCheck);
  EXPECT_EQ(logCount("list update: number 3 (2026-12-10) applied: 0 more sites blocked"), 1)
      << log();
  EXPECT_EQ(settings().ListSeq, 3);
  EXPECT_TRUE(flushed(2));  // the start's, and this one
  // An older document afterwards is no news.
  publish(listDoc(2, {"older.example"}));
  jump(selfupdate::CheckEvery);
  EXPECT_EQ(site_.hits, 2);
  EXPECT_FALSE(blocked("older.example"));
  EXPECT_EQ(settings().ListSeq, 3);
}

TEST_F(ListUpdateTest, SavedDocumentLoadsAfterARestartEvenExpired) {
  const std::string doc = listDoc(4, {"saved.example", "google.com"}, "2026-12-20");
  publish(doc);
  start();
  run(selfupdate::FirstCheck);
  ASSERT_EQ(saved(), doc);
  core_.reset();

  // Restarted after the document's last day: it was valid when it was fetched.
  clock_.SetWall(at("2027-01-05T08:00:00Z"));
  start();
  EXPECT_NE(log().find("started: 1 blocked domains (+1 from the list update)"), std::string::npos)
      << log();
  EXPECT_TRUE(blocked("www.saved.example"));
  EXPECT_FALSE(blocked("google.com"));
  // Fetched again now, it is refused, and the saved one stays in force.
  run(selfupdate::FirstCheck);
  EXPECT_EQ(logCount("list update: file refused: file has expired"), 1) << log();
  EXPECT_TRUE(blocked("www.saved.example"));
  EXPECT_EQ(saved(), doc);
}

TEST_F(ListUpdateTest, BrokenSavedDocumentIsIgnored) {
  auto env = ordered_json::parse(listDoc(4, {"saved.example"}));
  std::string sig = env["sig"];
  sig[0] = sig[0] == '0' ? '1' : '0';
  env["sig"] = sig;
  save(env.dump());
  start();
  EXPECT_NE(log().find("list update: the saved list is not valid any more and is ignored: "
                       "signature does not match"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("(+0 from the list update)"), std::string::npos) << log();
  EXPECT_FALSE(blocked("saved.example"));
}

TEST_F(ListUpdateTest, RefusedAnswersLeaveTheOverlayAsItWas) {
  publish(listDoc(5, {"first.example"}));
  start();
  run(selfupdate::FirstCheck);
  ASSERT_TRUE(blocked("first.example"));
  const std::string next = listDoc(6, {"second.example"});
  const std::size_t max = release::MaxDocument;

  struct Case {
    const char* name;
    std::string doc;
    std::string redirectTo;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"redirect to another origin", next, otherServer_.URL("/updates/list.json"),
       [this] { EXPECT_EQ(elsewhere_.hits, 0); }},
      {"a fourth redirect", next, "/hop/2",
       [this] {
         EXPECT_EQ(site_.hops, 3);
         EXPECT_EQ(site_.docs, 0);
       }},
      {"one byte over the largest document", listDoc(6, {"second.example"}, "2099-12-31", max + 1),
       "", [] {}},
      {"signed by another key", sign::Seal(release::KindList, 3, "{}", key_.Secret), "",
       [this] {
         EXPECT_EQ(logCount("list update: file refused: unknown signing key"), 1) << log();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_.hops = 0;
    const int hits = site_.hits;
    publish(c.doc, c.redirectTo);
    jump(selfupdate::CheckEvery);
    EXPECT_EQ(site_.hits, hits + 1);
    c.check();
    EXPECT_TRUE(blocked("first.example"));
    EXPECT_FALSE(blocked("second.example"));
    EXPECT_EQ(settings().ListSeq, 5);
    EXPECT_EQ(saved().find("second.example"), std::string::npos);
    EXPECT_EQ(logCount("applied"), 1) << log();
  }

  // Three redirects are followed, and a document of exactly the largest size is taken.
  site_.hops = 0;
  publish(next, "/hop/1");
  jump(selfupdate::CheckEvery);
  EXPECT_EQ(site_.hops, 2);
  EXPECT_EQ(site_.docs, 1);
  EXPECT_TRUE(blocked("second.example"));
  EXPECT_FALSE(blocked("first.example"));  // replaced whole
  const std::string largest = listDoc(7, {"third.example"}, "2099-12-31", max);
  ASSERT_EQ(largest.size(), max);
  publish(largest);
  jump(selfupdate::CheckEvery);
  EXPECT_TRUE(blocked("third.example"));
  EXPECT_EQ(settings().ListSeq, 7);
}

TEST_F(ListUpdateTest, FailedSaveChangesNothing) {
  publish(listDoc(5, {"first.example"}));
  // A folder where the saved document goes: the replacing move cannot put a file there.
  fs::create_directories(dir_ / ListCacheName / "held");
  start();
  run(selfupdate::FirstCheck);
  EXPECT_EQ(logCount("list update: cannot save: "), 1) << log();
  EXPECT_FALSE(blocked("first.example"));
  EXPECT_EQ(settings().ListSeq, 0);
  EXPECT_FALSE(fs::exists(dir_ / "list-update.json.tmp"));
  EXPECT_TRUE(flushed(1));  // the start's only
}

// The filter's lookups go on while each check replaces the overlay's set whole: a name of the
// set in force is blocked, one of the set before is not (run under TSan too).
TEST_F(ListUpdateTest, OverlayReplacedUnderConcurrentLookups) {
  const std::vector<std::string> a{"a1.example", "a2.example", "a3.example"};
  const std::vector<std::string> b{"b1.example", "b2.example"};
  publish(listDoc(1, a));
  start();
  std::atomic<bool> done{false};
  std::vector<std::jthread> askers;
  for (int t = 0; t < 3; ++t) {
    askers.emplace_back([&, t] {
      static std::atomic<std::uint16_t> id{1000};
      const std::string name = (t % 2 == 0 ? "x." : "") + (t == 2 ? b[0] : a[t]);
      while (!done) {
        (void)e2e::ExchangeUDP(dnsPort_, *dnswire::Query(id++, name, 1));
      }
    });
  }
  run(selfupdate::FirstCheck);
  for (std::int64_t seq = 2; seq <= 6; ++seq) {
    publish(listDoc(seq, seq % 2 == 0 ? b : a));
    jump(selfupdate::CheckEvery);
    const auto& now = seq % 2 == 0 ? b : a;
    const auto& before = seq % 2 == 0 ? a : b;
    EXPECT_TRUE(blocked("www." + now[0])) << seq;
    EXPECT_FALSE(blocked("www." + before[0])) << seq;
  }
  done = true;
  askers.clear();
  EXPECT_EQ(settings().ListSeq, 6);
}

TEST(ListDomains, LeavesOutProtectedParentsAndKnown) {
  const auto builtin = blocklist::List::Parse("known.example\n");
  release::ListUpdate l;
  l.Add = {"a.example",      "bbc.co.uk",       "co.uk",    "uk",
           "news.bbc.co.uk", "x.known.example", "b.example"};
  const auto out = listDomains(l, builtin, {"bbc.co.uk"});
  // A site under a protected one blocks only itself, so it stays.
  EXPECT_EQ(out, (std::vector<std::string>{"a.example", "news.bbc.co.uk", "b.example"}));
}

}  // namespace
}  // namespace hushgate::service
