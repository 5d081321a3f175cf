// The filter's local decisions without the network: a blocked A query, the application-DNS
// canary, and the question parser alone. Forwarding is measured end to end by dns-load.sh.
#include <string>

#include <benchmark/benchmark.h>

#include "blocklist/list.h"
#include "dnsfilter/server.h"

namespace hushgate::dnsfilter {
namespace {

const blocklist::List& list() {
  static const blocklist::List l = blocklist::List::Parse("example.test\nblocked.test\n");
  return l;
}

void handle(benchmark::State& state, std::string_view name) {
  Server srv(Config{.Matcher = list(), .Threads = 1});
  const auto query = dnswire::Query(0x1234, name, dnswire::TypeA);
  if (!query) {
    state.SkipWithError("bad query");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    srv.HandleAsync(*query, false, [&](Server::Answer a) { bytes += a ? a->size() : 0; });
  }
  benchmark::DoNotOptimize(bytes);
}

void BM_HandleBlockedA(benchmark::State& state) {
  handle(state, "www.Ads.Example.test");
}
BENCHMARK(BM_HandleBlockedA);

void BM_HandleAppDNSCanary(benchmark::State& state) {
  handle(state, "use-application-dns.net");
}
BENCHMARK(BM_HandleAppDNSCanary);

void BM_ParseQuestion(benchmark::State& state) {
  const auto query = dnswire::Query(0x1234, "www.Ads.Example.test", dnswire::TypeA);
  for (auto _ : state) {
    auto q = dnswire::ParseQuestion(*query);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_ParseQuestion);

}  // namespace
}  // namespace hushgate::dnsfilter

BENCHMARK_MAIN();
