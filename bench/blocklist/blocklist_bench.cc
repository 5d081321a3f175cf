// The built-in list: lookups of listed and unlisted names of 2 to 5 labels, the parse of the
// embedded list, and the memory per domain. The block list data sets beside the checkout
// (HUSHGATE_BENCH_LISTS, one path per argument index) are measured side by side in one run.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../support/alloc_counter.h"
#include "blocklist/list.h"

namespace hushgate::blocklist {
namespace {

// Listed domains from a list text, with extra labels in front to reach `labels`.
std::vector<std::string> listedNames(int labels, std::size_t count,
                                     std::string_view text = Embedded()) {
  std::vector<std::string> out;
  std::size_t step = 0;
  while (!text.empty() && out.size() < count) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line[0] == '#' || (++step % 97) != 0) {
      continue;
    }
    std::string name(line);
    int have = 1 + static_cast<int>(std::count(name.begin(), name.end(), '.'));
    if (have > labels) {
      continue;
    }
    for (; have < labels; ++have) {
      name = "w" + std::to_string(have) + "." + name;
    }
    out.push_back(name);
  }
  return out;
}

std::vector<std::string> unlistedNames(int labels, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = "site" + std::to_string(i) + "-unlisted.com";
    for (int have = 2; have < labels; ++have) {
      name = "a" + std::to_string(have) + "." + name;
    }
    out.push_back(name);
  }
  return out;
}

// Looks the names up in turn, and counts the allocations per lookup.
void lookups(benchmark::State& state, const List& list, const std::vector<std::string>& names) {
  std::size_t i = 0;
  const long long before = bench::AllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.Match(names[i]));
    i = (i + 1 == names.size()) ? 0 : i + 1;
  }
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(bench::AllocCount() - before) / static_cast<double>(state.iterations()));
}

const List& theList() {
  static const List list = Default();
  return list;
}

void match(benchmark::State& state, bool listed) {
  const int labels = static_cast<int>(state.range(0));
  const List& list = theList();
  const auto names = listed ? listedNames(labels, 1000) : unlistedNames(labels, 1000);
  if (names.empty()) {
    state.SkipWithError("no names of that many labels in the list");
    return;
  }
  for (const auto& n : names) {
    if (list.Blocked(n) != listed) {
      state.SkipWithError(("unexpected verdict for " + n).c_str());
      return;
    }
  }
  lookups(state, list, names);
}

void BM_MatchListed(benchmark::State& state) {
  match(state, true);
}
void BM_MatchUnlisted(benchmark::State& state) {
  match(state, false);
}
BENCHMARK(BM_MatchListed)->DenseRange(2, 5);
BENCHMARK(BM_MatchUnlisted)->DenseRange(2, 5);

void BM_ParseEmbedded(benchmark::State& state) {
  std::size_t domains = 0;
  for (auto _ : state) {
    const List list = List::Parse(Embedded());
    domains = list.Len();
    benchmark::DoNotOptimize(domains);
  }
  const List list = List::Parse(Embedded());
  state.counters["domains"] = static_cast<double>(list.Len());
  state.counters["bytes_per_domain"] =
      static_cast<double>(list.MemoryBytes()) / static_cast<double>(list.Len());
}
BENCHMARK(BM_ParseEmbedded)->Unit(benchmark::kMillisecond);

// The data sets to compare, oldest first.
const std::vector<std::string>& dataSetTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (const char* path : {HUSHGATE_BENCH_LISTS}) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      out.push_back(s.str());
    }
    return out;
  }();
  return texts;
}

void dataSetArgs(benchmark::internal::Benchmark* b) {
  for (std::size_t i = 0; i < dataSetTexts().size(); ++i) {
    b->Arg(static_cast<int>(i));
  }
}

// Start-up cost of each data set: the parse, with its size and memory per domain.
void BM_ParseDataSet(benchmark::State& state) {
  const std::string& text = dataSetTexts()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    const List list = List::Parse(text);
    benchmark::DoNotOptimize(list.Len());
  }
  const List list = List::Parse(text);
  state.counters["domains"] = static_cast<double>(list.Len());
  state.counters["bytes_per_domain"] =
      static_cast<double>(list.MemoryBytes()) / static_cast<double>(list.Len());
}
BENCHMARK(BM_ParseDataSet)->Apply(dataSetArgs)->Unit(benchmark::kMillisecond);

// Lookups of 4-label names in each data set, listed and unlisted alternating.
void BM_MatchDataSet(benchmark::State& state) {
  const std::string& text = dataSetTexts()[static_cast<std::size_t>(state.range(0))];
  const List list = List::Parse(text);
  std::vector<std::string> names = listedNames(4, 1000, text);
  const auto unlisted = unlistedNames(4, names.size());
  names.insert(names.end(), unlisted.begin(), unlisted.end());
  lookups(state, list, names);
}
BENCHMARK(BM_MatchDataSet)->Apply(dataSetArgs);

}  // namespace
}  // namespace hushgate::blocklist

BENCHMARK_MAIN();
