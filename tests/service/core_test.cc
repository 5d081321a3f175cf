// The service core on test ports: the DNS filter (blocked and forwarded names through a stub
// upstream), the block page and the control API together, the start's failure rules, and the
// single closing of `done`.
#include "service/core.h"

#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/log.h"
#include "dnsstub/stub.h"
#include "dnswire/message.h"
#include "e2e/dns_client.h"
#include "os/files.h"
#include "tempstore/tempstore.h"

namespace hushgate::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int portOf(std::string_view addr) {
  int port = 0;
  const auto p = addr.substr(addr.rfind(':') + 1);
  std::from_chars(p.data(), p.data() + p.size(), port);
  return port;
}

// A socket bound to a loopback address, holding its port until destroyed.
class Taken {
 public:
  Taken(int family, int type, int port = 0) {
    fd_ = ::socket(family, type, 0);
    // As servers do: connections of the stopped server left in TIME_WAIT do not count.
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<std::uint16_t>(port));
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<std::uint16_t>(port));
      a->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (ok_ && type == SOCK_STREAM) {
      ok_ = ::listen(fd_, 1) == 0;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Taken() { ::close(fd_); }
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  bool Ok() const { return ok_; }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

// Whether a TCP connection to 127.0.0.1:port is refused (nothing listens there).
bool refused(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool r =
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return r;
}

class CoreTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::FreshDir("hushgate-core");
    store_ = testsupport::NewFileStore(dir_, *files_);
    auto stub = dnsstub::Stub::Start({});
    ASSERT_TRUE(stub) << stub.error().Text();
    stub_ = std::move(*stub);
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard l(logMu_);
      log_ += line;
    });
  }
  void TearDown() override {
    base::SetLogSink({});
    fs::remove_all(dir_);
  }

  CoreOptions options() {
    CoreOptions o;
    o.DataDir = dir_.string();
    o.Addrs = Listen{.DNSv4 = "127.0.0.1:0",
                     .DNSv6 = "[::1]:0",
                     .Page = {"127.0.0.1:0"},
                     .Hold = {"127.0.0.1:0", "[::1]:0"},
                     .APIAddr = "127.0.0.1",
                     .APIPort = 0};
    o.ListText = "listed.example\n";
    o.Upstreams = [this](const state::Settings&) {
      return std::vector<std::string>{stub_->Addr()};
    };
    o.Teardown = [this]() -> base::Status {
      ++teardowns_;
      return {};
    };
    return o;
  }
  std::string log() {
    std::lock_guard l(logMu_);
    return log_;
  }

  fs::path dir_;
  std::unique_ptr<os::Files> files_ = os::NewFiles();
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<dnsstub::Stub> stub_;
  std::atomic<int> teardowns_{0};
  std::mutex logMu_;
  std::string log_;
};

std::vector<dnswire::Record> answersOf(const std::optional<dnswire::Bytes>& msg) {
  if (!msg) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  auto a = dnswire::ParseAnswers(*msg);
  EXPECT_TRUE(a);
  return a ? *a : std::vector<dnswire::Record>{};
}

TEST_F(CoreTest, ServesDNSBlockPageAndAPITogetherAndFreesThePortsAtStop) {
  Core core(*store_, options());
  ASSERT_TRUE(core.Start());
  const auto dns = core.DNSAddrs();
  ASSERT_EQ(dns.size(), 2u);
  const int dnsPort = portOf(dns[0]);
  ASSERT_EQ(core.PageAddrs().size(), 1u);
  const int pagePort = portOf(core.PageAddrs()[0]);
  const int apiPort = core.APIPortBound();
  ASSERT_GT(apiPort, 0);

  auto blocked = answersOf(e2e::ExchangeUDP(dnsPort, *dnswire::Query(1, "www.listed.example", 1)));
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].Addr[0], 127);
  EXPECT_EQ(blocked[0].Addr[3], 1);
  auto forwarded = answersOf(e2e::ExchangeUDP(dnsPort, *dnswire::Query(2, "other.example", 1)));
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].Addr[0], 192);
  EXPECT_EQ(forwarded[0].Addr[3], 1);
  EXPECT_EQ(stub_->Queries(), 1u);

  {  // clients closed before the stop, so that only the servers could hold the ports
    httplib::Client page("127.0.0.1", pagePort);
    auto r = page.Get("/", {{"Host", "www.listed.example"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);

    httplib::Client api("127.0.0.1", apiPort);
    r = api.Get("/api/status");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    auto st = ParseStatus(r->body);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->BlockedDomains, 1);
    EXPECT_EQ(st->BlockedToday, 1);
    EXPECT_NE(log().find("started: 1 blocked domains (+0 from the list update)"),
              std::string::npos);
  }

  core.Stop();
  // The UDP ports can be bound again; nothing listens on the TCP ports any more.
  Taken udp(AF_INET, SOCK_DGRAM, dnsPort), udp6(AF_INET6, SOCK_DGRAM, portOf(dns[1]));
  EXPECT_TRUE(udp.Ok());
  EXPECT_TRUE(udp6.Ok());
  for (int port : {dnsPort, pagePort, apiPort}) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(refused(port));
  }
}

// Another program holding the port does not stop the start (the repair loop takes the port
// when it is free); any other failure of the IPv4 listener does.
TEST_F(CoreTest, AnIPv4DNSAddressThatCannotBeServedFailsTheStartAndStartsNothingElse) {
  CoreOptions o = options();
  o.Addrs.DNSv4 = "127.0.0.1:99999";
  Core core(*store_, std::move(o));
  const base::Status st = core.Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("dns on 127.0.0.1:99999: ")) << st.error().Text();
  ASSERT_NE(st.error().Cause(), nullptr);  // the listener's error stays findable
  EXPECT_TRUE(core.PageAddrs().empty());
  EXPECT_TRUE(core.HoldAddrs().empty());
  EXPECT_EQ(core.APIPortBound(), 0);
  EXPECT_TRUE(core.DNSAddrs().empty());
}

TEST_F(CoreTest, TakenIPv4DNSPortStartsTheRestNamesTheAddressAndCountsIt) {
  Taken busy(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(busy.Ok());
  ASSERT_TRUE(store_->Update([](state::Settings& s) -> base::Status {
    s.Installed = true;
    return {};
  }));
  CoreOptions o = options();
  const std::string addr = "127.0.0.1:" + std::to_string(busy.Port());
  o.Addrs.DNSv4 = addr;
  Core core(*store_, std::move(o));
  ASSERT_TRUE(core.Start());
  EXPECT_EQ(core.DNSAddrs().size(), 1u);  // the IPv6 one
  EXPECT_GT(core.APIPortBound(), 0);
  EXPECT_EQ(core.PageAddrs().size(), 1u);
  EXPECT_NE(log().find("ports: " + addr + " is held by another program (listen udp " + addr),
            std::string::npos)
      << log();
  const auto s = store_->Load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TamperCount, 1);
  EXPECT_EQ(s->LastTamperWhat, "port held");
}

// Port 443 of loopback is held, so that no program there can relay blocked sites over HTTPS: a
// connection is closed at once without an answer, and nobody else can listen there.
TEST_F(CoreTest, HeldPortsCloseEveryConnectionAndCannotBeTaken) {
  EXPECT_EQ(Listen{}.Hold, (std::vector<std::string>{"127.0.0.1:443", "[::1]:443"}));
  Core core(*store_, options());
  ASSERT_TRUE(core.Start());
  const std::vector<std::string> held = core.HoldAddrs();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_TRUE(held[0].starts_with("127.0.0.1:")) << held[0];
  EXPECT_TRUE(held[1].starts_with("[::1]:")) << held[1];
  for (const auto& [family, addr] : {std::pair{AF_INET, held[0]}, std::pair{AF_INET6, held[1]}}) {
    SCOPED_TRACE(addr);
    Taken again(family, SOCK_STREAM, portOf(addr));
    EXPECT_FALSE(again.Ok());
  }
  // A TLS client's first bytes get nothing back but the end of the connection.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(portOf(held[0])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const char hello[] = "\x16\x03\x01\x00\x05hello";
  (void)::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
  timeval tv{.tv_sec = 3, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  const int err = errno;
  ::close(fd);
  EXPECT_TRUE(n == 0 || (n < 0 && err == ECONNRESET)) << n << " " << err;
  core.Stop();
  EXPECT_TRUE(refused(portOf(held[0])));
}

TEST_F(CoreTest, TakenIPv6DNSPortOnlyLogs) {
  Taken busy(AF_INET6, SOCK_DGRAM);
  ASSERT_TRUE(busy.Ok());
  CoreOptions o = options();
  o.Addrs.DNSv6 = "[::1]:" + std::to_string(busy.Port());
  Core core(*store_, std::move(o));
  ASSERT_TRUE(core.Start());
  EXPECT_EQ(core.DNSAddrs().size(), 1u);
  EXPECT_GT(core.APIPortBound(), 0);
  EXPECT_NE(log().find("ipv6 dns listener not started: "), std::string::npos) << log();
}

TEST_F(CoreTest, FirstOfRemoveAndRestartDecidesTheExitCode) {
  struct Case {
    const char* name;
    bool removeFirst;
    bool teardownFails;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"remove then restart", true, false, 0},
      {"restart then remove", false, false, 1},
      // Nothing was given back: the service keeps serving names until a later pass finishes.
      {"failed teardown keeps running", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreOptions o = options();
    if (c.teardownFails) {
      o.Teardown = nullptr;  // the product's: not available yet
    }
    Core core(*store_, std::move(o));
    int fired = 0;
    core.OnDone([&fired] { ++fired; });
    EXPECT_FALSE(core.restarting());
    if (c.removeFirst) {
      const base::Status st = core.remove();
      EXPECT_EQ(st.has_value(), !c.teardownFails);
      core.restartForUpdate();
    } else {
      core.restartForUpdate();
      EXPECT_TRUE(core.remove());
    }
    EXPECT_TRUE(core.restarting());
    EXPECT_EQ(core.ExitCode(), c.code);
    EXPECT_EQ(fired, 1);
    int late = 0;
    core.OnDone([&late] { ++late; });
    EXPECT_EQ(late, 1);
  }
  EXPECT_NE(log().find("teardown: no teardown was given to the core"), std::string::npos);
}

TEST_F(CoreTest, RemovalThroughTheAPIStopsTheServiceAfterTheAnswer) {
  Core core(*store_, options());
  ASSERT_TRUE(core.Start());
  std::promise<void> done;
  core.OnDone([&done] { done.set_value(); });
  httplib::Client api("127.0.0.1", core.APIPortBound());
  auto r = api.Post("/api/remove", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);  // no lock: removal is allowed
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(teardowns_, 1);
  EXPECT_EQ(core.ExitCode(), 0u);
}

TEST_F(CoreTest, TrustedClockSeedAndSavedDailyCount) {
  const base::Time installed = base::Time::Unix(1'700'000'000);
  const base::Time trusted = base::Time::Unix(1'750'000'000);
  struct Case {
    const char* name;
    base::Time trustedAt;
    base::Time want;
  };
  const Case cases[] = {{"TrustedAt set", trusted, trusted}, {"only InstalledAt", {}, installed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::Settings s;
    s.InstalledAt = installed;
    s.TrustedAt = c.trustedAt;
    s.BlockedDay = LocalDay(base::Now());
    s.BlockedToday = 5;
    ASSERT_TRUE(store_->Save(s));
    Core core(*store_, options());
    ASSERT_TRUE(core.Start());
    EXPECT_EQ(core.trustedNow(), c.want);
    EXPECT_FALSE(core.timeKnown());

    // Today's count is kept from the settings; one new site makes 6 and is saved once.
    ASSERT_TRUE(core.saveStats());
    const int port = portOf(core.DNSAddrs()[0]);
    answersOf(e2e::ExchangeUDP(port, *dnswire::Query(3, "listed.example", 1)));
    answersOf(e2e::ExchangeUDP(port, *dnswire::Query(4, "a.listed.example", 1)));
    ASSERT_TRUE(core.saveStats());
    auto saved = store_->Load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->BlockedToday, 6);
    saved->BlockedToday = 99;  // unchanged since: the next save writes nothing
    ASSERT_TRUE(store_->Save(*saved));
    ASSERT_TRUE(core.saveStats());
    EXPECT_EQ(store_->Load()->BlockedToday, 99);
  }
}

TEST_F(CoreTest, StopSavesTheDaysCountAndTheNextStartKeepsIt) {
  {
    Core core(*store_, options());
    ASSERT_TRUE(core.Start());
    const int port = portOf(core.DNSAddrs()[0]);
    answersOf(e2e::ExchangeUDP(port, *dnswire::Query(5, "listed.example", 1)));
    core.Stop();
  }
  auto saved = store_->Load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->BlockedToday, 1);
  Core again(*store_, options());
  ASSERT_TRUE(again.Start());
  httplib::Client api("127.0.0.1", again.APIPortBound());
  auto r = api.Get("/api/status");
  ASSERT_TRUE(r);
  auto st = ParseStatus(r->body);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->BlockedToday, 1);
}

}  // namespace
}  // namespace hushgate::service
