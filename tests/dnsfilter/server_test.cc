#include "dnsfilter/server.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "blocklist/list.h"
#include "dnsfilter/client.h"
#include "dnsfilter/internal/exchange.h"
#include "dnsstub/stub.h"

namespace hushgate::dnsfilter {
namespace {

using namespace std::chrono_literals;
using fixture::AskTCP;
using fixture::AskUDP;
using fixture::Framed;

// Blocks the listed domains and their subdomains; the entry is the listed domain.
class FakeMatcher : public blocklist::Matcher {
 public:
  explicit FakeMatcher(std::set<std::string, std::less<>> domains) : domains_(std::move(domains)) {}
  blocklist::Verdict Match(std::string_view name) const override {
    for (;;) {
      if (domains_.contains(name)) {
        return blocklist::Verdict::Hit(name);
      }
      const auto dot = name.find('.');
      if (dot == std::string_view::npos) {
        return {};
      }
      name.remove_prefix(dot + 1);
    }
  }

 private:
  std::set<std::string, std::less<>> domains_;
};

// Entries passed to OnBlock.
class BlockLog {
 public:
  std::function<void(std::string_view)> Hook() {
    return [this](std::string_view e) {
      std::lock_guard lock(mu_);
      entries_.emplace_back(e);
    };
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// A back-off clock that only moves when told.
class FakeClock {
 public:
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    return [this] { return std::chrono::steady_clock::time_point{} + offset_.load() * 1s; };
  }
  void Advance(std::chrono::seconds d) { offset_ += static_cast<int>(d.count()); }

 private:
  std::atomic<int> offset_{1000};
};

dnswire::Bytes ask(std::string_view name, std::uint16_t type, std::uint16_t id = 0x4242) {
  auto q = dnswire::Query(id, name, type);
  EXPECT_TRUE(q.has_value());
  return q ? *q : dnswire::Bytes{};
}

std::unique_ptr<dnsstub::Stub> stub(dnsstub::Mode mode, std::uint8_t last = 1,
                                    base::Duration delay = {}) {
  dnsstub::Options o;
  o.Reply = mode;
  o.A = {192, 0, 2, last};
  o.Delay = delay;
  auto s = dnsstub::Stub::Start(o);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// The first A address of an answer as "a.b.c.d", or "" when there is none.
std::string firstA(const dnswire::Bytes& msg) {
  const auto rs = dnswire::ParseAnswers(msg);
  if (!rs || rs->empty() || (*rs)[0].Type != dnswire::TypeA) {
    return "";
  }
  const auto& a = (*rs)[0].Addr;
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

const FakeMatcher& listed() {
  static const FakeMatcher m({"example.test", "blocked.test"});
  return m;
}

TEST(ServerHandle, DecidesLocallyWithoutUpstreams) {
  BlockLog blocks;
  // The only upstream cannot be dialled, so anything forwarded fails.
  Server srv(Config{.Matcher = listed(), .Upstreams = {""}, .OnBlock = blocks.Hook()});

  struct Case {
    std::string name;
    dnswire::Bytes query;
    int rcode;           // -1: no answer at all
    std::string answer;  // "v4:<ttl>", "v6:<ttl>" or "" for none
    std::vector<std::string> blocked;
  };
  const Case cases[] = {
      {"blocked A for a subdomain names the listed parent",
       ask("Ads.Example.TEST", 1),
       0,
       "v4:5",
       {"example.test"}},
      {"blocked AAAA", ask("example.test.", dnswire::TypeAAAA), 0, "v6:5", {"example.test"}},
      {"blocked HTTPS is an empty success",
       ask("blocked.test", dnswire::TypeHTTPS),
       0,
       "",
       {"blocked.test"}},
      {"blocked MX", ask("mail.blocked.test", dnswire::TypeMX), 0, "", {"blocked.test"}},
      {"blocked TXT", ask("blocked.test", dnswire::TypeTXT), 0, "", {"blocked.test"}},
      {"application-DNS canary", ask("use-application-dns.net", 1), 3, "", {}},
      {"application-DNS canary in capitals with a final dot",
       ask("USE-Application-DNS.NET.", 1),
       3,
       "",
       {}},
      {"application-DNS canary AAAA", ask("use-application-dns.net", 28), 3, "", {}},
      {"own canary A", ask("x1.Hushgate-Canary.invalid", 1), 0, "v4:0", {}},
      {"own canary AAAA", ask("x1.hushgate-canary.invalid.", 28), 0, "v6:0", {}},
      {"own canary MX", ask("x1.hushgate-canary.invalid", 15), 0, "", {}},
      {"the canary suffix alone is forwarded", ask("hushgate-canary.invalid", 1), 2, "", {}},
      {"a name that only ends like a listed one is forwarded", ask("myexample.test", 1), 2, "", {}},
      {"five bytes", dnswire::Bytes{1, 2, 3, 4, 5}, -1, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = blocks.Entries().size();
    const auto answer = srv.Handle(c.query, false);
    const auto entries = blocks.Entries();
    EXPECT_EQ(std::vector<std::string>(entries.begin() + static_cast<long>(before), entries.end()),
              c.blocked);
    if (c.rcode < 0) {
      EXPECT_FALSE(answer.has_value());
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    const auto qh = dnswire::ParseHeader(c.query);
    const auto qq = dnswire::ParseQuestion(c.query);
    const auto h = dnswire::ParseHeader(*answer);
    const auto q = dnswire::ParseQuestion(*answer);
    ASSERT_TRUE(qh && qq && h && q);
    EXPECT_EQ(h->ID, qh->ID);
    EXPECT_TRUE(h->Response());
    EXPECT_EQ(h->RCode(), c.rcode);
    EXPECT_TRUE(h->RecursionAvailable());
    EXPECT_TRUE(h->RecursionDesired());
    EXPECT_EQ(h->ARCount, 0);
    EXPECT_EQ(q->Wire, qq->Wire);  // the question echoed as asked, letter case included
    const auto rs = dnswire::ParseAnswers(*answer);
    ASSERT_TRUE(rs.has_value());
    if (c.answer.empty()) {
      EXPECT_TRUE(rs->empty());
      continue;
    }
    ASSERT_EQ(rs->size(), 1u);
    const auto& r = (*rs)[0];
    EXPECT_EQ(r.Name, qq->Name);
    const bool v4 = c.answer.starts_with("v4");
    EXPECT_EQ(r.Type, v4 ? dnswire::TypeA : dnswire::TypeAAAA);
    if (v4) {
      // The filter's own canary answer depends on the name; blocked names get 127.0.0.1.
      const auto own = CanaryV4("x1.hushgate-canary.invalid");
      EXPECT_EQ(firstA(*answer), c.name.starts_with("own canary")
                                     ? fmt::format("{}.{}.{}.{}", own[0], own[1], own[2], own[3])
                                     : "127.0.0.1");
    } else {
      EXPECT_EQ(r.Addr, BlockV6);
    }
    EXPECT_EQ(std::to_string(r.TTL), c.answer.substr(3));
  }
}

// A program that answers every name with loopback must not pass for the filter: the canary
// answer differs from name to name and is never the blocked names' 127.0.0.1.
TEST(CanaryV4, ALoopbackAddressOfItsOwnForEachName) {
  std::set<std::array<std::uint8_t, 4>> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto a = CanaryV4(fmt::format("{:08x}.hushgate-canary.invalid", i * 2654435761u));
    EXPECT_EQ(a[0], 127);
    EXPECT_NE(a, BlockV4);
    seen.insert(a);
  }
  EXPECT_GT(seen.size(), 990u);
  EXPECT_EQ(CanaryV4("a.hushgate-canary.invalid"), CanaryV4("a.hushgate-canary.invalid"));
}

// A label byte may be "."; a question of 120 such labels before a listed name once overran
// the list's walk over the name's suffixes. It is answered as the listed name below them.
TEST(ServerHandle, LabelsOfDotsBeforeAListedNameAreBlocked) {
  const blocklist::List list = blocklist::List::Parse("example.test\n");
  BlockLog blocks;
  Server srv(Config{.Matcher = list, .Upstreams = {""}, .OnBlock = blocks.Hook()});
  dnswire::Bytes q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 120; ++i) {
    q.insert(q.end(), {1, '.'});
  }
  for (std::string_view label : {"example", "test"}) {
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  const auto answer = srv.Handle(q, false);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(firstA(*answer), "127.0.0.1");
  EXPECT_EQ(blocks.Entries(), std::vector<std::string>{"example.test"});
}

TEST(ServerHandle, MalformedQuestionGetsBareServFailAndFaultDropsEverything) {
  Server srv(Config{.Matcher = listed()});
  const dnswire::Bytes headerOnly = {0xAB, 0xCD, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(srv.Handle(headerOnly, false),
            (dnswire::Bytes{0xAB, 0xCD, 0x80, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));
  dnswire::Bytes loop = headerOnly;
  loop[5] = 1;
  loop.insert(loop.end(), {0xC0, 12, 0, 1, 0, 1});
  EXPECT_EQ(srv.Handle(loop, false),
            (dnswire::Bytes{0xAB, 0xCD, 0x80, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));

  std::atomic<bool> broken{true};
  Server faulty(Config{.Matcher = listed(), .Fault = [&] { return broken.load(); }});
  EXPECT_FALSE(faulty.Handle(ask("example.test", 1), false).has_value());
  broken = false;
  EXPECT_TRUE(faulty.Handle(ask("example.test", 1), false).has_value());
}

TEST(ServerForward, DeadFirstUpstreamCostsOneStaggerAndIsTriedLastDuringItsBackOff) {
  auto dead = stub(dnsstub::Mode::Silent);
  auto good = stub(dnsstub::Mode::Answer, 2);
  FakeClock clock;
  Server srv(Config{.Matcher = listed(),
                    .Upstreams = {dead->Addr(), good->Addr()},
                    .Timeout = 2s,
                    .Stagger = 200ms,
                    .Clock = clock.Fn()});

  const auto start = std::chrono::steady_clock::now();
  const auto first = srv.Handle(ask("fine.test", 1), false);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(firstA(*first), "192.0.2.2");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);  // well before the dead one's time-out

  // Down for 30 s: the good one goes first and answers before the dead one's turn.
  clock.Advance(29s);
  const auto second = srv.Handle(ask("fine.test", 1), false);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(firstA(*second), "192.0.2.2");
  EXPECT_EQ(dead->Queries(), 1u);
  EXPECT_EQ(good->Queries(), 2u);

  // After the back-off the configured order applies again.
  clock.Advance(1s);
  const auto third = srv.Handle(ask("fine.test", 1), false);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(dead->Queries(), 2u);
}

TEST(ServerForward, FastUpstreamBeatsASlowFirstOneWhichCountsAsFailed) {
  auto slow = stub(dnsstub::Mode::Answer, 1, 600ms);
  auto fast = stub(dnsstub::Mode::Answer, 2);
  Server srv(
      Config{.Matcher = listed(), .Upstreams = {slow->Addr(), fast->Addr()}, .Stagger = 200ms});
  const auto first = srv.Handle(ask("fine.test", 1), false);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(firstA(*first), "192.0.2.2");
  // The slow one is now backing off, so the next query goes to the fast one only.
  const auto second = srv.Handle(ask("fine.test", 1), false);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(firstA(*second), "192.0.2.2");
  EXPECT_EQ(slow->Queries(), 1u);
}

TEST(ServerForward, RelaysTheFirstGoodAnswerByteForByte) {
  struct Case {
    std::string name;
    dnsstub::Mode first;
    int rcode;
    std::string addr;
    bool tcp;
  };
  const Case cases[] = {
      {"upstream SERVFAIL is an answer", dnsstub::Mode::ServFail, 2, "", false},
      {"upstream NXDOMAIN is an answer", dnsstub::Mode::NXDomain, 3, "", false},
      {"11 bytes are a failure: the next one answers", dnsstub::Mode::Short, 0, "192.0.2.2", false},
      {"over TCP when asked over TCP", dnsstub::Mode::Answer, 0, "192.0.2.1", true},
      {"an answer over 4096 bytes over UDP is a failure", dnsstub::Mode::Long, 0, "192.0.2.2",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = stub(c.first, 1);
    auto b = stub(dnsstub::Mode::Answer, 2);
    Server srv(Config{.Matcher = listed(), .Upstreams = {a->Addr(), b->Addr()}, .Stagger = 300ms});
    const auto query = ask("Fine.test", 1, 0x0707);
    const auto answer = srv.Handle(query, c.tcp);
    ASSERT_TRUE(answer.has_value());
    const auto h = dnswire::ParseHeader(*answer);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->RCode(), c.rcode);
    EXPECT_EQ(firstA(*answer), c.addr);
    if (c.addr != "192.0.2.2") {
      // What the first stub sends, unchanged.
      const auto qh = dnswire::ParseHeader(query);
      const auto qq = dnswire::ParseQuestion(query);
      const std::vector<dnswire::Record> rs =
          c.addr.empty() ? std::vector<dnswire::Record>{}
                         : std::vector{dnswire::Record::A({192, 0, 2, 1}, 60)};
      EXPECT_EQ(*answer, dnswire::Reply(static_cast<std::uint8_t>(c.rcode), rs, *qh, *qq));
      EXPECT_EQ(b->Queries(), 0u);  // the first one answered within the stagger
    }
  }
}

TEST(ServerForward, AllUpstreamsFailingGiveServFailWithTheQuestion) {
  auto shortOne = stub(dnsstub::Mode::Short);
  struct Case {
    std::string name;
    std::vector<std::string> upstreams;
  };
  const Case cases[] = {
      {"no upstream", {}},
      {"short answer, undialable and unparsable", {shortOne->Addr(), "127.0.0.1:1", "nohost:53"}},
      {"empty address", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv(Config{.Matcher = listed(), .Upstreams = c.upstreams, .Stagger = 20ms});
    const auto query = ask("Fine.test", dnswire::TypeAAAA, 0x5151);
    const auto answer = srv.Handle(query, false);
    ASSERT_TRUE(answer.has_value());
    const auto h = dnswire::ParseHeader(*answer);
    const auto q = dnswire::ParseQuestion(*answer);
    ASSERT_TRUE(h && q);
    EXPECT_EQ(h->ID, 0x5151);
    EXPECT_EQ(h->RCode(), dnswire::RCodeServFail);
    EXPECT_TRUE(h->RecursionAvailable());
    EXPECT_EQ(q->Name, "Fine.test.");
    EXPECT_EQ(q->Type, dnswire::TypeAAAA);
  }
}

TEST(ServerForward, EmptySetUpstreamsRestoresTheConfiguredOnes) {
  auto configured = stub(dnsstub::Mode::Answer, 1);
  auto runtime = stub(dnsstub::Mode::Answer, 2);
  Server srv(Config{.Matcher = listed(), .Upstreams = {configured->Addr()}});
  const auto via = [&] {
    const auto a = srv.Handle(ask("fine.test", 1), false);
    return a ? firstA(*a) : "none";
  };
  EXPECT_EQ(via(), "192.0.2.1");
  srv.SetUpstreams({runtime->Addr()});
  EXPECT_EQ(via(), "192.0.2.2");
  srv.SetUpstreams({});
  EXPECT_EQ(via(), "192.0.2.1");
}

TEST(ServerListen, ServesSeveralQueriesOnOneTCPConnection) {
  auto up = stub(dnsstub::Mode::Answer, 9);
  Server srv(Config{.Matcher = listed(), .Upstreams = {up->Addr()}});
  const std::string addrs[] = {"127.0.0.1:0"};
  ASSERT_TRUE(srv.ListenAndServe(addrs).has_value());
  ASSERT_EQ(srv.Addrs().size(), 1u);
  const std::string addr = srv.Addrs()[0];

  const auto r = AskTCP(
      addr, Framed({ask("example.test", 1, 1), ask("fine.test", 1, 2), ask("example.test", 28, 3)}),
      3);
  ASSERT_EQ(r.answers.size(), 3u);
  EXPECT_EQ(firstA(r.answers[0]), "127.0.0.1");
  EXPECT_EQ(firstA(r.answers[1]), "192.0.2.9");
  const auto third = dnswire::ParseHeader(r.answers[2]);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->ID, 3);
  EXPECT_FALSE(r.closed);

  // A zero length closes the connection.
  EXPECT_TRUE(AskTCP(addr, {0, 0}, 1).closed);
  // The same port answers UDP.
  const auto udp = AskUDP(addr, {ask("example.test", 1)});
  ASSERT_TRUE(udp.has_value());
  EXPECT_EQ(firstA(*udp), "127.0.0.1");
}

TEST(ServerListen, TCPQueryWithoutAnswerIsLoggedAndClosed) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  {
    Server srv(Config{.Matcher = listed(), .Fault = [] { return true; }});
    const std::string addrs[] = {"127.0.0.1:0"};
    ASSERT_TRUE(srv.ListenAndServe(addrs).has_value());
    const auto r = AskTCP(srv.Addrs()[0], Framed({ask("example.test", 1)}), 1);
    EXPECT_TRUE(r.answers.empty());
    EXPECT_TRUE(r.closed);
  }
  base::SetLogSink(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" dnsfilter: tcp reply failed\n")) << lines[0];
}

TEST(ServerListen, OversizedDatagramIsDroppedAndTheListenerGoesOn) {
  Server srv(Config{.Matcher = listed()});
  const std::string addrs[] = {"127.0.0.1:0"};
  ASSERT_TRUE(srv.ListenAndServe(addrs).has_value());
  const std::string addr = srv.Addrs()[0];

  // Trailing bytes after the question are allowed; only the datagram's size differs.
  auto padded = [](dnswire::Bytes q, std::size_t size) {
    q.resize(size, 0);
    return q;
  };
  const auto atLimit = AskUDP(addr, {padded(ask("example.test", 1, 1), MaxUDPMessage)});
  ASSERT_TRUE(atLimit.has_value());
  EXPECT_EQ(dnswire::ParseHeader(*atLimit)->ID, 1);

  // The first reply that comes back belongs to the normal query sent after the long one.
  const auto after =
      AskUDP(addr, {padded(ask("example.test", 1, 2), MaxUDPMessage + 1),
                    padded(ask("example.test", 1, 3), 60000), ask("example.test", 1, 4)});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(dnswire::ParseHeader(*after)->ID, 4);
}

TEST(ServerListen, FailedLaterAddressLeavesEarlierListenersServing) {
  Server srv(Config{.Matcher = listed()});
  const std::string v4[] = {"127.0.0.1:0"};
  ASSERT_TRUE(srv.ListenAndServe(v4).has_value());
  const std::string addr = srv.Addrs()[0];

  // An IPv6 address this machine does not have.
  const std::string v6[] = {"[2001:db8::1]:0"};
  const auto failed = srv.ListenAndServe(v6);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with("listen udp [2001:db8::1]:0: "))
      << failed.error().Text();
  EXPECT_EQ(srv.Addrs(), std::vector<std::string>{addr});
  EXPECT_TRUE(AskUDP(addr, {ask("example.test", 1)}).has_value());

  // Within one call, what it opened before the failure is closed again.
  const std::string both[] = {"127.0.0.1:0", addr};
  EXPECT_FALSE(srv.ListenAndServe(both).has_value());
  EXPECT_EQ(srv.Addrs(), std::vector<std::string>{addr});

  // The same address twice: the second server cannot have it.
  Server other(Config{.Matcher = listed()});
  const std::string same[] = {addr};
  const auto busy = other.ListenAndServe(same);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().Text().starts_with("listen udp " + addr + ": ")) << busy.error().Text();

  srv.Close();
  EXPECT_TRUE(srv.Addrs().empty());
  EXPECT_FALSE(AskUDP(addr, {ask("example.test", 1)}, 300ms).has_value());
}

TEST(ParseHostPort, AcceptsIPAddressesWithPortsOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:53", true},
      {"[::1]:5300", true},
      {"[2606:4700::1113]:53", true},
      {"::1:53", false},
      {"localhost:53", false},
      {"127.0.0.1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:65536", false},
      {"[::1]53", false},
      {"", false},
      {" 127.0.0.1:53", false},
      {"127.0.0.1:53 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto hp = ParseHostPort(c.text);
    EXPECT_EQ(hp.has_value(), c.ok);
    if (hp) {
      EXPECT_EQ(FormatHostPort(hp->Addr, hp->Port), c.text);
    } else {
      EXPECT_TRUE(base::Is(hp.error(), ErrBadAddress));
    }
  }
}

}  // namespace
}  // namespace hushgate::dnsfilter
