// DNS messages from the network: the dnswire parsers, and the filter's whole decision for a
// query (dnsfilter::Server::Handle) over a real block list, with an upstream that cannot be
// dialled so that forwarded queries end in SERVFAIL. Checks: a parsed question re-encodes to
// itself; a message the parser refuses gets no answer or a bare SERVFAIL; every answer carries
// the query's ID and question, fits a plain UDP datagram, and a blocked name gets loopback.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "blocklist/list.h"
#include "check.h"
#include "dnsfilter/server.h"
#include "dnswire/message.h"

namespace {

using namespace hushgate;

// Largest UDP answer a client that sent no EDNS size accepts.
constexpr std::size_t PlainUDPLimit = 512;

const blocklist::List& list() {
  static const blocklist::List l = blocklist::List::Parse(
      "blocked.test\nexample.com\n0.0.0.0 hosts-form.test\nxn--80ak6aa92e.com\na.b.c.d.e.f\n");
  return l;
}

dnsfilter::Server& server() {
  static dnsfilter::Server s(dnsfilter::Config{.Matcher = list(),
                                               .Upstreams = {""},
                                               .Timeout = std::chrono::milliseconds(50),
                                               .Stagger = std::chrono::milliseconds(1),
                                               .Threads = 1});
  return s;
}

// Whether any label of a wire-form name holds a dot: its text form is then ambiguous.
bool dottedLabel(dnswire::View wire) {
  for (std::size_t i = 0; i < wire.size() && wire[i] != 0; i += wire[i] + 1) {
    for (std::size_t k = 1; k <= wire[i] && i + k < wire.size(); ++k) {
      if (wire[i + k] == '.') {
        return true;
      }
    }
  }
  return false;
}

void checkQuestion(const dnswire::Question& q) {
  check(q.Wire.size() >= 5 && q.Wire.size() <= dnswire::MaxNameLen + 4);
  check(!q.Name.empty() && q.Name.back() == '.');
  // The stored question stands on its own: behind a fresh header it reads back the same.
  dnswire::Bytes alone(dnswire::HeaderLen, 0);
  alone[5] = 1;  // QDCount
  alone.insert(alone.end(), q.Wire.begin(), q.Wire.end());
  const auto again = dnswire::ParseQuestion(alone);
  check(again.has_value());
  check(again->Name == q.Name && again->Type == q.Type && again->Class == q.Class &&
        again->Wire == q.Wire);
  // A name whose labels hold no dot and no empty label is what Query writes back.
  if (!dottedLabel(q.NameWire()) && q.Name != ".") {
    const auto built = dnswire::Query(7, q.Name, q.Type);
    check(built.has_value());
    const auto parsed = dnswire::ParseQuestion(*built);
    check(parsed.has_value() && parsed->Name == q.Name && parsed->Wire.size() == q.Wire.size());
  }
}

void checkAnswer(dnswire::View query, const dnswire::Bytes& answer, bool tcp) {
  const auto qh = dnswire::ParseHeader(query);
  const auto ah = dnswire::ParseHeader(answer);
  check(qh.has_value() && ah.has_value());
  check(ah->ID == qh->ID && ah->Response());
  check(tcp || answer.size() <= PlainUDPLimit);
  const auto qq = dnswire::ParseQuestion(query);
  if (!qq) {
    check(ah->RCode() == dnswire::RCodeServFail && ah->QDCount == 0 &&
          answer.size() == dnswire::HeaderLen);
    return;
  }
  const auto aq = dnswire::ParseQuestion(answer);
  check(aq.has_value() && aq->Wire == qq->Wire);
  const auto records = dnswire::ParseAnswers(answer);
  check(records.has_value() && records->size() <= 1);
  std::string name = qq->Name;
  name.pop_back();
  if (!dottedLabel(qq->NameWire()) && list().Blocked(name) && ah->RCode() == 0 &&
      qq->Type == dnswire::TypeA) {
    check(records->size() == 1 && (*records)[0].Type == dnswire::TypeA &&
          (*records)[0].Addr[0] == 127 && (*records)[0].Addr[3] == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const dnswire::View msg(data, size);

  const auto header = dnswire::ParseHeader(msg);
  check(header.has_value() == (size >= dnswire::HeaderLen));
  const auto question = dnswire::ParseQuestion(msg);
  if (question) {
    checkQuestion(*question);
  }
  if (const auto records = dnswire::ParseAnswers(msg)) {
    // Each record takes at least a compressed name, fixed fields and its address.
    check(records->size() * (2 + 10 + 4) <= size);
    for (const dnswire::Record& r : *records) {
      check(r.Type == dnswire::TypeA || r.Type == dnswire::TypeAAAA);
    }
  }

  const dnswire::Bytes query(data, data + size);
  const bool tcp = size % 2 == 1;
  const auto answer = server().Handle(query, tcp);
  if (!dnswire::ParseHeader(query)) {
    check(!answer.has_value());
  } else if (answer) {
    checkAnswer(query, *answer, tcp);
  }
  return 0;
}
