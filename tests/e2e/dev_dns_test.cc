// HushgateService as a real process on loopback: dispatch, selftest and dev-dns answering a
// real DNS client and serving the block page, with a stub as its upstream resolver.
#include <httplib.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "dnsstub/stub.h"
#include "dnswire/message.h"
#include "e2e/child.h"
#include "e2e/dns_client.h"
#include "e2e/listed.h"

namespace hushgate::e2e {
namespace {

using namespace std::chrono_literals;
using fixture::ListedDomain;

const std::string service = HUSHGATE_SERVICE_PATH;

dnswire::Bytes query(std::string_view name, std::uint16_t type, std::uint16_t id = 0x4242) {
  auto q = dnswire::Query(id, name, type);
  EXPECT_TRUE(q) << name;
  return q ? *q : dnswire::Bytes{};
}

struct Parsed {
  dnswire::Header header;
  std::string question;
  std::vector<dnswire::Record> answers;
};

Parsed parse(const std::optional<dnswire::Bytes>& msg) {
  Parsed p;
  if (!msg) {
    ADD_FAILURE() << "no answer";
    return p;
  }
  auto h = dnswire::ParseHeader(*msg);
  auto q = dnswire::ParseQuestion(*msg);
  auto a = dnswire::ParseAnswers(*msg);
  EXPECT_TRUE(h && q && a);
  if (h && q && a) {
    p = {*h, q->Name, *a};
  }
  return p;
}

class DevDNS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    domain_ = new std::string(ListedDomain());
    auto stub = dnsstub::Stub::Start({});
    ASSERT_TRUE(stub) << stub.error().Text();
    stub_ = stub->release();
    dnsPort_ = FreePort();
    httpPort_ = FreePort();
    child_ = new Child(service, {"dev-dns", "-dns", addr(dnsPort_), "-http", addr(httpPort_),
                                 "-upstream", stub_->Addr()});
    ASSERT_TRUE(child_->WaitFor("(Ctrl+C to stop)", 10s)) << child_->Output();
  }
  static void TearDownTestSuite() {
    child_->Interrupt();
    EXPECT_EQ(child_->Wait(10s), 0) << child_->Output();
    delete child_;
    delete stub_;
    delete domain_;
  }
  static std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }
  // dev-dns writes its "blocked:" lines in pieces, in order: once the line of a query asked
  // after the others is out, theirs are out too.
  static void waitForLog() {
    static int next = 1;
    const std::string marker = ListedDomain(next++);
    ASSERT_FALSE(marker.empty());
    ExchangeUDP(dnsPort_, query(marker, dnswire::TypeA));
    ASSERT_TRUE(child_->WaitFor("blocked: " + marker + "\n", 5s)) << child_->Output();
  }

  static inline std::string* domain_ = nullptr;
  static inline dnsstub::Stub* stub_ = nullptr;
  static inline Child* child_ = nullptr;
  static inline int dnsPort_ = 0;
  static inline int httpPort_ = 0;
};

TEST_F(DevDNS, StartsWithTheListAndItsAddresses) {
  ASSERT_FALSE(domain_->empty());
  const std::string out = child_->Output();
  EXPECT_NE(out.find(" domains, DNS on " + addr(dnsPort_) + ", block page on " + addr(httpPort_) +
                     " (Ctrl+C to stop)"),
            std::string::npos)
      << out;
  // "YYYY/MM/DD hh:mm:ss " before the message.
  const auto at = out.find("dev-dns: ");
  ASSERT_GE(at, 20u);
  const std::string stamp = out.substr(at - 20, 20);
  EXPECT_EQ(stamp[4], '/');
  EXPECT_EQ(stamp[7], '/');
  EXPECT_EQ(stamp[13], ':');
  EXPECT_EQ(stamp[19], ' ');
}

TEST_F(DevDNS, RefusesListedNamesOverUDP) {
  const std::string sub = "e2e-sub." + *domain_;
  struct Case {
    std::string name;
    std::uint16_t type;
    std::size_t answers;
    std::string addr;  // of the one answer
  };
  const Case cases[] = {
      {*domain_, dnswire::TypeA, 1, "127.0.0.1"}, {sub, dnswire::TypeAAAA, 1, "::1"},
      {*domain_, dnswire::TypeHTTPS, 0, ""},      {*domain_, dnswire::TypeMX, 0, ""},
      {*domain_, dnswire::TypeTXT, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " type " + std::to_string(c.type));
    const Parsed p = parse(ExchangeUDP(dnsPort_, query(c.name, c.type)));
    EXPECT_EQ(p.header.ID, 0x4242);
    EXPECT_EQ(p.header.RCode(), dnswire::RCodeNoError);
    EXPECT_TRUE(p.header.RecursionAvailable());
    EXPECT_EQ(p.question, c.name + ".");
    ASSERT_EQ(p.answers.size(), c.answers);
    if (c.answers == 1) {
      EXPECT_EQ(p.answers[0].TTL, 5u);
      const auto& a = p.answers[0].Addr;
      const std::string text = c.type == dnswire::TypeA    ? "127.0.0.1"
                               : (a[15] == 1 && a[0] == 0) ? "::1"
                                                           : "other";
      EXPECT_EQ(text, c.addr);
    }
  }
  // The log names the listed parent, not the asked subdomain.
  waitForLog();
  EXPECT_NE(child_->Output().find("blocked: " + *domain_ + "\n"), std::string::npos);
  EXPECT_EQ(child_->Output().find("blocked: " + sub), std::string::npos);
  EXPECT_EQ(stub_->Queries(), 0u) << "a refused name reached the upstream";
}

// A label byte may be "."; 100 such labels before a listed name once overran the list's walk
// and ended the process with signal 11. Now the listed name below them is refused, and the
// filter goes on.
TEST_F(DevDNS, RefusesAListedNameBelowLabelsOfDots) {
  dnswire::Bytes q = {0x51, 0x52, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 100; ++i) {
    q.insert(q.end(), {1, '.'});
  }
  for (std::string_view label : base::Split(*domain_, '.')) {
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  const Parsed p = parse(ExchangeUDP(dnsPort_, q));
  EXPECT_EQ(p.header.ID, 0x5152);
  ASSERT_EQ(p.answers.size(), 1u);
  EXPECT_EQ(p.answers[0].TTL, 5u);
  // Still serving.
  EXPECT_EQ(parse(ExchangeUDP(dnsPort_, query(*domain_, dnswire::TypeA))).answers.size(), 1u);
}

TEST_F(DevDNS, AnswersSeveralQueriesOnOneTCPConnection) {
  const auto answers = ExchangeTCP(
      dnsPort_, {query(*domain_, dnswire::TypeA, 1), query("www." + *domain_, dnswire::TypeAAAA, 2),
                 query("forwarded.test", dnswire::TypeA, 3)});
  ASSERT_EQ(answers.size(), 3u);
  const Parsed a = parse(answers[0]);
  EXPECT_EQ(a.header.ID, 1);
  ASSERT_EQ(a.answers.size(), 1u);
  EXPECT_EQ(a.answers[0].TTL, 5u);
  EXPECT_EQ(parse(answers[1]).header.ID, 2);
  const Parsed f = parse(answers[2]);
  EXPECT_EQ(f.header.ID, 3);
  ASSERT_EQ(f.answers.size(), 1u);
  EXPECT_EQ(f.answers[0].Addr[0], 192);  // the stub's 192.0.2.1
}

TEST_F(DevDNS, AnswersTheCanariesItself) {
  for (const char* name :
       {"use-application-dns.net", "USE-Application-DNS.NET.", "use-application-dns.net."}) {
    SCOPED_TRACE(name);
    const Parsed p = parse(ExchangeUDP(dnsPort_, query(name, dnswire::TypeA)));
    EXPECT_EQ(p.header.RCode(), dnswire::RCodeNXDomain);
    EXPECT_TRUE(p.answers.empty());
  }
  const Parsed own = parse(ExchangeUDP(dnsPort_, query("x1.hushgate-canary.invalid", 1)));
  EXPECT_EQ(own.header.RCode(), dnswire::RCodeNoError);
  ASSERT_EQ(own.answers.size(), 1u);
  EXPECT_EQ(own.answers[0].TTL, 0u);
  EXPECT_EQ(own.answers[0].Addr[0], 127);
  waitForLog();
  EXPECT_EQ(child_->Output().find("blocked: x1.hushgate-canary.invalid"), std::string::npos);
}

TEST_F(DevDNS, RelaysAnUnlistedNameByteForByte) {
  const dnswire::Bytes q = query("Not-Listed.example.org", dnswire::TypeA, 0x1234);
  const int stubPort = std::stoi(stub_->Addr().substr(stub_->Addr().rfind(':') + 1));
  const auto direct = ExchangeUDP(stubPort, q);
  const auto relayed = ExchangeUDP(dnsPort_, q);
  ASSERT_TRUE(direct && relayed);
  EXPECT_EQ(*relayed, *direct);
}

TEST_F(DevDNS, ServesTheBlockPage) {
  httplib::Client client("127.0.0.1", httpPort_);
  const auto res = client.Get(
      "/favicon.ico", {{"Host", "a<b>&c.test:80"}, {"Accept-Language", "de-DE,de;q=0.9,en;q=0.8"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->get_header_value("Content-Language"), "en");
  EXPECT_NE(res->body.find("<code>a&lt;b&gt;&amp;c.test</code>"), std::string::npos);
}

TEST_F(DevDNS, SecondInstanceOnTheSameAddressEndsWithStatus1) {
  struct Case {
    std::string name;
    int dnsPort;
    int httpPort;
    int taken;  // the port the error must name
  };
  const Case cases[] = {
      {"same DNS address", dnsPort_, FreePort(), dnsPort_},
      // Port sharing would let both start and split the traffic.
      {"same block page address", FreePort(), httpPort_, httpPort_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = RunToEnd(service, {"dev-dns", "-dns", addr(c.dnsPort), "-http",
                                           addr(c.httpPort), "-upstream", stub_->Addr()});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(addr(c.taken)), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("(Ctrl+C to stop)"), std::string::npos);
  }
}

TEST(DevDNSUpstreams, AllFailingGiveServFailWithTheQuestionAndBlockingGoesOn) {
  const int port = FreePort();
  Child child(service, {"dev-dns", "-dns", "127.0.0.1:" + std::to_string(port), "-http",
                        "127.0.0.1:" + std::to_string(FreePort()), "-upstream", ""});
  ASSERT_TRUE(child.WaitFor("(Ctrl+C to stop)", 10s)) << child.Output();
  const Parsed fail = parse(ExchangeUDP(port, query("unlisted.example.org", dnswire::TypeA)));
  EXPECT_EQ(fail.header.RCode(), dnswire::RCodeServFail);
  EXPECT_EQ(fail.question, "unlisted.example.org.");
  EXPECT_TRUE(fail.header.RecursionAvailable());
  const Parsed blocked = parse(ExchangeUDP(port, query(ListedDomain(), dnswire::TypeA)));
  EXPECT_EQ(blocked.header.RCode(), dnswire::RCodeNoError);
  EXPECT_EQ(blocked.answers.size(), 1u);
  child.Interrupt();
  EXPECT_EQ(child.Wait(10s), 0);
}

TEST(Dispatch, ExitStatusesAndOutput) {
  const std::string usage =
      "Hushgate - adult-content blocker (Windows)\n"
      "\n"
      "  HushgateService install [-term-days N] [-partner-password PW] [-delay-hours H]\n"
      "  HushgateService remove-files     take the program off again (only while it is not "
      "turned on)\n"
      "  HushgateService uninstall        ask the running service to remove the app (the lock "
      "rules apply)\n"
      "  HushgateService status           show lock status\n"
      "  HushgateService dev-dns          run only the DNS filter on test ports (changes no "
      "system settings)\n"
      "\n"
      "  (internal) HushgateService service | HushgateService watchdog\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string output;  // whole output, or a part of it when `whole` is false
    bool whole;
  };
  const Case cases[] = {
      {"no command", {}, 2, usage, true},
      {"unknown command", {"nope"}, 2, usage, true},
      {"commands are case-sensitive", {"STATUS"}, 2, usage, true},
      {"selftest",
       {"selftest"},
       0,
       "Hushgate " HUSHGATE_VERSION " " HUSHGATE_BUILD_DATE "\n",
       true},
      {"dev-dns help", {"dev-dns", "-h"}, 0, "DNS listen address", false},
      {"dev-dns bad option", {"dev-dns", "-bogus"}, 2, "-bogus", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = RunToEnd(service, c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.whole) {
      EXPECT_EQ(r.output, c.output);
    } else {
      EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
    }
  }
}

}  // namespace
}  // namespace hushgate::e2e
