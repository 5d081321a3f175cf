// The service's matcher chain (built-in list, encrypted-DNS names, keyword rules, list-update
// overlay, 500 user sites) on blocked and unblocked names: time per name and heap allocations per
// name.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../support/alloc_counter.h"
#include "blocklist/list.h"
#include "blocklist/overlay.h"
#include "rules/chain.h"
#include "rules/encrypted_dns.h"
#include "rules/keywords.h"
#include "rules/user_set.h"

namespace hushgate::rules {
namespace {

// The chain as the service builds it, once for the process.
struct Chain {
  blocklist::List list = blocklist::Default();
  blocklist::Overlay overlay;
  UserSet user;
  std::unique_ptr<const blocklist::Matcher> base;
  std::unique_ptr<Combined> combined;

  Chain() {
    std::vector<std::string> updates, sites;
    for (int i = 0; i < 1000; ++i) {
      updates.push_back("update" + std::to_string(i) + ".example");
    }
    for (int i = 0; i < 500; ++i) {
      sites.push_back("usersite" + std::to_string(i) + ".example");
    }
    overlay.Set(updates);
    for (std::string& s : sites) {
      user.Add(std::move(s));
    }
    base = Wrap(list);
    combined = std::make_unique<Combined>(*base, user, &overlay);
  }
};

const Chain& chain() {
  static const Chain c;
  return c;
}

// Names of four labels that each step of the chain blocks, or that none does.
std::vector<std::string> names(std::string_view kind) {
  std::vector<std::string> out;
  if (kind == "list") {
    std::string_view text = blocklist::Embedded();
    std::size_t n = 0;
    while (!text.empty() && out.size() < 1000) {
      const auto nl = text.find('\n');
      const std::string_view line = text.substr(0, nl);
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      if (line.empty() || line[0] == '#' || (++n % 89) != 0 || std::ranges::count(line, '.') != 1) {
        continue;
      }
      out.push_back("img.www." + std::string(line));
    }
  } else {
    for (int i = 0; i < 1000; ++i) {
      const std::string n = std::to_string(i);
      if (kind == "keyword") {
        out.push_back("cdn" + n + ".free-sex-clips" + n + ".example.net");
      } else if (kind == "overlay") {
        out.push_back("a.b.update" + n + ".example");
      } else if (kind == "user") {
        out.push_back("a.b.usersite" + std::to_string(i % 500) + ".example");
      } else if (kind == "unblocked") {
        out.push_back("static" + n + ".images.news-site" + n + ".com");
      } else if (kind == "unblocked-upper") {
        out.push_back("Static" + n + ".Images.News-Site" + n + ".COM.");
      }
    }
  }
  return out;
}

void match(benchmark::State& state, std::string_view kind, bool blocked, bool expectNoAlloc) {
  const blocklist::Matcher& m = *chain().combined;
  const auto ns = names(kind);
  for (const std::string& n : ns) {
    if (m.Match(n).Blocked() != blocked) {
      state.SkipWithError(("unexpected verdict for " + n).c_str());
      return;
    }
  }
  std::size_t i = 0;
  const long long before = bench::AllocCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Match(ns[i]));
    i = (i + 1 == ns.size()) ? 0 : i + 1;
  }
  const double allocs =
      static_cast<double>(bench::AllocCount() - before) / static_cast<double>(state.iterations());
  state.counters["allocs_per_name"] = allocs;
  state.counters["list_domains"] = static_cast<double>(chain().list.Len());
  if (expectNoAlloc && allocs != 0) {
    state.SkipWithError("a lower-case lookup allocated");
  }
}

void BM_ChainListed(benchmark::State& s) {
  match(s, "list", true, true);
}
void BM_ChainKeyword(benchmark::State& s) {
  match(s, "keyword", true, true);
}
void BM_ChainOverlay(benchmark::State& s) {
  match(s, "overlay", true, true);
}
void BM_ChainUser(benchmark::State& s) {
  match(s, "user", true, true);
}
void BM_ChainUnblocked(benchmark::State& s) {
  match(s, "unblocked", false, true);
}
void BM_ChainUnblockedMixedCase(benchmark::State& s) {
  match(s, "unblocked-upper", false, false);
}
// Each step of the chain alone, on the unblocked names: where the time of a miss goes.
void step(benchmark::State& state, const blocklist::Matcher& m) {
  const auto ns = names("unblocked");
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Match(ns[i]));
    i = (i + 1 == ns.size()) ? 0 : i + 1;
  }
}
void BM_StepList(benchmark::State& s) {
  step(s, chain().list);
}
void BM_StepKeywords(benchmark::State& s) {
  const auto ns = names("unblocked");
  std::size_t i = 0;
  for (auto _ : s) {
    benchmark::DoNotOptimize(Name(ns[i]));
    i = (i + 1 == ns.size()) ? 0 : i + 1;
  }
}
// The encrypted-DNS names on the suffixes the chain has already cut (as the chain calls it).
void BM_StepEncryptedDNS(benchmark::State& s) {
  const auto ns = names("unblocked");
  std::size_t i = 0;
  for (auto _ : s) {
    benchmark::DoNotOptimize(EncryptedDNS(blocklist::Suffixes(ns[i])));
    i = (i + 1 == ns.size()) ? 0 : i + 1;
  }
}
// Cutting a name into its suffixes alone, for subtracting from the step above.
void BM_StepSuffixesOnly(benchmark::State& s) {
  const auto ns = names("unblocked");
  std::size_t i = 0;
  for (auto _ : s) {
    blocklist::Suffixes cut(ns[i]);
    benchmark::DoNotOptimize(cut);
    i = (i + 1 == ns.size()) ? 0 : i + 1;
  }
}
void BM_StepOverlay(benchmark::State& s) {
  step(s, chain().overlay);
}
void BM_StepUser(benchmark::State& s) {
  step(s, chain().user);
}
BENCHMARK(BM_StepList);
BENCHMARK(BM_StepKeywords);
BENCHMARK(BM_StepEncryptedDNS);
BENCHMARK(BM_StepSuffixesOnly);
BENCHMARK(BM_StepOverlay);
BENCHMARK(BM_StepUser);
BENCHMARK(BM_ChainListed);
BENCHMARK(BM_ChainKeyword);
BENCHMARK(BM_ChainOverlay);
BENCHMARK(BM_ChainUser);
BENCHMARK(BM_ChainUnblocked);
BENCHMARK(BM_ChainUnblockedMixedCase);

}  // namespace
}  // namespace hushgate::rules

BENCHMARK_MAIN();
