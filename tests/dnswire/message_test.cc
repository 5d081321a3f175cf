#include "dnswire/message.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hushgate::dnswire {
namespace {

// A header with the given ID bytes and counts, followed by `body`.
Bytes msgOf(const std::vector<std::uint8_t>& body, std::uint16_t qd = 1, std::uint16_t id = 0x1234,
            std::uint16_t flags = 0x0100) {
  Bytes m(12 + body.size(), 0);
  const std::uint16_t fields[] = {id, flags, qd};
  for (std::size_t i = 0; i < 3; ++i) {
    m[2 * i] = static_cast<std::uint8_t>(fields[i] >> 8);
    m[2 * i + 1] = static_cast<std::uint8_t>(fields[i] & 0xFF);
  }
  std::copy(body.begin(), body.end(), m.begin() + 12);
  return m;
}

std::vector<std::uint8_t> labels(std::vector<std::string> parts) {
  std::vector<std::uint8_t> out;
  for (const std::string& p : parts) {
    out.push_back(static_cast<std::uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  out.push_back(0);
  return out;
}

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::uint8_t> typeClassA = {0, 1, 0, 1};

TEST(ParseQuestion, RefusesMalformedInput) {
  const std::string l63(63, 'a');
  const std::string l61(61, 'a');
  struct Case {
    std::string name;
    Bytes msg;
    const base::Fixed* want;
  };
  const Case cases[] = {
      {"five bytes", Bytes{1, 2, 3, 4, 5}, &ErrShortHeader},
      {"empty message", Bytes{}, &ErrShortHeader},
      {"header without question", msgOf({}, 0), &ErrNoQuestion},
      {"question count set but no bytes", msgOf({}), &ErrBadName},
      {"label past the end", msgOf({5, 'a', 'b'}), &ErrBadName},
      {"no final zero", msgOf({1, 'a'}), &ErrBadName},
      {"pointer to itself", msgOf({0xC0, 12}), &ErrBadName},
      {"pointer forward", msgOf({0xC0, 14, 1, 'a', 0, 0, 1, 0, 1}), &ErrBadName},
      {"pointer out of range", msgOf({0xFF, 0xFF}), &ErrBadName},
      {"pointer cut in half", msgOf({1, 'a', 0xC0}), &ErrBadName},
      // The header's ID reads as a pointer to offset 0 itself.
      {"pointer loop through the header", msgOf({0xC0, 0}, 1, 0xC000), &ErrBadName},
      {"pointer back into its own labels", msgOf({1, 'a', 0xC0, 12}), &ErrBadName},
      {"reserved label type", msgOf({0x41, 'a', 0}), &ErrBadName},
      {"name of 256 bytes", msgOf(cat(labels({l63, l63, l63, l61 + "b"}), typeClassA)),
       &ErrLongName},
      {"name far over 255 bytes", msgOf(cat(labels({l63, l63, l63, l63, l63, l63}), typeClassA)),
       &ErrLongName},
      {"type missing", msgOf(labels({"a"})), &ErrTruncated},
      {"class cut short", msgOf(cat(labels({"a"}), {0, 1, 0})), &ErrTruncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = ParseQuestion(c.msg);
    ASSERT_FALSE(q.has_value());
    EXPECT_TRUE(base::Is(q.error(), *c.want)) << q.error().Text();
  }
}

TEST(ParseQuestion, ReadsTheFirstQuestionAsReceived) {
  const std::string l63(63, 'a');
  const std::string l61(61, 'a');
  struct Case {
    std::string name;
    Bytes msg;
    std::string text;
    std::uint16_t type;
    Bytes wire;  // empty: the bytes after the header up to type and class
  };
  // An EDNS record after the question must not become part of the echoed question.
  const auto withEDNS = cat(cat(labels({"WwW", "Example", "COM"}), {0, 28, 0, 1}),
                            {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  // The ID bytes 0x01 'a' and the first flags byte 0 read as the name "a." at offset 0.
  const Bytes compressed = msgOf({3, 'w', 'w', 'w', 0xC0, 0, 0, 1, 0, 1}, 1, 0x0161, 0x0000);
  const Case cases[] = {
      {"mixed case kept", msgOf(withEDNS), "WwW.Example.COM.", TypeAAAA,
       cat(labels({"WwW", "Example", "COM"}), {0, 28, 0, 1})},
      {"root name", msgOf({0, 0, 65, 0, 1}), ".", TypeHTTPS, Bytes{0, 0, 65, 0, 1}},
      {"name of exactly 255 bytes", msgOf(cat(labels({l63, l63, l63, l61}), typeClassA)),
       l63 + "." + l63 + "." + l63 + "." + l61 + ".", TypeA,
       cat(labels({l63, l63, l63, l61}), typeClassA)},
      {"backward pointer expanded", compressed, "www.a.", TypeA,
       cat(labels({"www", "a"}), typeClassA)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto q = ParseQuestion(c.msg);
    ASSERT_TRUE(q.has_value()) << q.error().Text();
    EXPECT_EQ(q->Name, c.text);
    EXPECT_EQ(q->Type, c.type);
    EXPECT_EQ(q->Class, ClassIN);
    EXPECT_EQ(q->Wire, c.wire);
  }
}

TEST(Reply, EchoesTheQuestionAndCarriesAnswersUnderItsName) {
  // Opcode 2 and recursion desired in the query; class CH in the question.
  const Bytes query = msgOf(cat(labels({"Ads", "Example", "test"}), {0, 1, 0, 3, 0, 0, 41, 0, 0}),
                            1, 0xBEEF, 0x1100);
  const auto h = ParseHeader(query);
  const auto q = ParseQuestion(query);
  ASSERT_TRUE(h && q);
  const Record answers[] = {Record::A({127, 0, 0, 1}, 5),
                            Record::AAAA({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7)};
  const Bytes reply = Reply(RCodeNoError, answers, *h, *q);

  const auto rh = ParseHeader(reply);
  ASSERT_TRUE(rh.has_value());
  EXPECT_EQ(rh->ID, 0xBEEF);
  EXPECT_EQ(rh->Flags, 0x8000 | 0x1000 | 0x0100 | 0x0080);
  EXPECT_EQ(rh->QDCount, 1);
  EXPECT_EQ(rh->ANCount, 2);
  EXPECT_EQ(rh->NSCount, 0);
  EXPECT_EQ(rh->ARCount, 0);
  EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 12 + static_cast<long>(q->Wire.size())),
            q->Wire);

  const auto got = ParseAnswers(reply);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "Ads.Example.test.");
  EXPECT_EQ((*got)[0].Type, TypeA);
  EXPECT_EQ((*got)[0].TTL, 5u);
  EXPECT_EQ((*got)[0].Addr[0], 127);
  EXPECT_EQ((*got)[1].Type, TypeAAAA);
  EXPECT_EQ((*got)[1].TTL, 7u);
  EXPECT_EQ((*got)[1].Addr[15], 1);
  // Each answer's class is IN whatever the question's class was.
  const std::size_t firstClass = 12 + q->Wire.size() + 2 + 2;
  EXPECT_EQ(reply[firstClass], 0);
  EXPECT_EQ(reply[firstClass + 1], 1);
}

// A plain DNS client takes at most 512 bytes over UDP: answers for the longest names must fit.
TEST(Reply, FitsAPlainUDPDatagramForTheLongestNames) {
  struct Case {
    const char* name;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"253 characters", {std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'),
                          std::string(61, 'd')}},
      {"127 one-letter labels", std::vector<std::string>(127, "x")},
      {"short", {"a", "test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes query = msgOf(cat(labels(c.labels), typeClassA), 1, 0x0102, 0x0100);
    const auto h = ParseHeader(query);
    const auto q = ParseQuestion(query);
    ASSERT_TRUE(h && q) << (q ? "" : q.error().Text());
    const Record answers[] = {Record::AAAA({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5)};
    const Bytes reply = Reply(RCodeNoError, answers, *h, *q);
    EXPECT_LE(reply.size(), 512u);
    const auto got = ParseAnswers(reply);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Name, q->Name);
  }
}

TEST(ServFail, IsAHeaderWithTheIDOnly) {
  const Bytes query = msgOf(cat(labels({"a"}), typeClassA), 1, 0xABCD, 0x0110);
  const auto h = ParseHeader(query);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(ServFail(*h), (Bytes{0xAB, 0xCD, 0x80, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Query, BuildsAParsableQueryAndRefusesBadNames) {
  const auto q = Query(7, "Example.com.", TypeMX);
  ASSERT_TRUE(q.has_value());
  const auto parsed = ParseQuestion(*q);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Name, "Example.com.");
  EXPECT_EQ(parsed->Type, TypeMX);
  const auto noDot = Query(7, "Example.com", TypeMX);
  ASSERT_TRUE(noDot.has_value());
  EXPECT_EQ(*noDot, *q);

  struct Case {
    std::string name, text;
    const base::Fixed* want;
  };
  const Case bad[] = {
      {"empty label", "a..b", &ErrBadName},
      {"two final dots", "a..", &ErrBadName},
      {"leading dot", ".a", &ErrBadName},
      {"label of 64 bytes", std::string(64, 'x') + ".test", &ErrBadName},
      {"name over 255 bytes",
       std::string(63, 'x') + "." + std::string(63, 'x') + "." + std::string(63, 'x') + "." +
           std::string(62, 'x'),
       &ErrLongName},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    const auto r = Query(1, c.text, TypeA);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), *c.want));
  }
}

TEST(ParseAnswers, FollowsPointersSkipsOtherTypesAndRefusesCutRecords) {
  Bytes m = msgOf(cat(labels({"a", "test"}), typeClassA));
  m[7] = 3;  // three answers
  // CNAME to the question's name, then an A record under a pointer to the question.
  const std::vector<std::uint8_t> cname = {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 9, 0, 2, 0xC0, 12};
  const std::vector<std::uint8_t> a = {0xC0, 12, 0, 1, 0, 1, 0, 0, 1, 0, 0, 4, 192, 0, 2, 1};
  const std::vector<std::uint8_t> badLen = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3};
  m.insert(m.end(), cname.begin(), cname.end());
  m.insert(m.end(), a.begin(), a.end());
  m.insert(m.end(), badLen.begin(), badLen.end());
  const auto got = ParseAnswers(m);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "a.test.");
  EXPECT_EQ((*got)[0].TTL, 256u);
  EXPECT_EQ((*got)[0].Addr[0], 192);

  m.pop_back();
  const auto cut = ParseAnswers(m);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(base::Is(cut.error(), ErrTruncated));
}

// Every cut and every single-byte change of a reply with compressed names: parsing must stay
// within the message (run under the sanitizers) and what it accepts must be consistent.
TEST(Parse, SurvivesEveryCutAndByteChangeOfAValidMessage) {
  const auto q = Query(0x0102, "www.Example.test", TypeA);
  ASSERT_TRUE(q.has_value());
  const auto h = ParseHeader(*q);
  const auto question = ParseQuestion(*q);
  ASSERT_TRUE(h && question);
  Bytes base = Reply(RCodeNoError, std::vector{Record::A({192, 0, 2, 1}, 60)}, *h, *question);
  // A second answer whose name is a pointer to the question's name.
  const std::vector<std::uint8_t> ptrAnswer = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4};
  base.insert(base.end(), ptrAnswer.begin(), ptrAnswer.end());
  base[7] = 2;
  ASSERT_TRUE(ParseAnswers(base).has_value());

  const auto check = [](const Bytes& m) {
    if (const auto pq = ParseQuestion(m)) {
      EXPECT_LE(pq->Wire.size(), MaxNameLen + 4);
      EXPECT_EQ(pq->Name.empty(), false);
    }
    if (const auto pa = ParseAnswers(m)) {
      for (const Record& r : *pa) {
        EXPECT_TRUE(r.Type == TypeA || r.Type == TypeAAAA);
      }
    }
  };
  for (std::size_t n = 0; n <= base.size(); ++n) {
    check(Bytes(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(n)));
  }
  for (std::size_t i = 0; i < base.size(); ++i) {
    for (const std::uint8_t v : {0x00, 0x01, 0x3F, 0x40, 0x80, 0xC0, 0xC1, 0xFF}) {
      Bytes m = base;
      m[i] = v;
      check(m);
    }
  }
}

}  // namespace
}  // namespace hushgate::dnswire
