// The cost of one settings update (load, check, change, sign, save through ".tmp" and a
// durable replacing move) on a realistic file, with and without the registry vault (on the
// simulated registry), and of one partner-password check (Argon2id, 64 MiB).
//
//   state_bench [--benchmark_filter=...]   HUSHGATE_BENCH_DIR picks the folder (default: temp)
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "fakewin/machine.h"
#include "lock/lock.h"
#include "os/files.h"
#include "state/store.h"
#include "winsys/internal/vault.h"

namespace hushgate {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

state::Settings realistic() {
  const base::Time t0 = base::ParseRFC3339("2026-03-01T09:15:30.123456789+01:00").value();
  state::Settings s;
  s.Installed = true;
  s.InstalledAt = t0;
  lock::State l;
  l.TermEndsAt = t0.Add(hours{24 * 30});
  l.TermMinutes = 30 * 24 * 60;
  l.PartnerHash = "argon2id$c2FsdHNhbHRzYWx0c2FsdA$z7f72tMPGMzV9HdUDZZeWOQYatSn6dYGj7AJhTN0wh4";
  l.DelayHours = 24;
  s.Lock = l;
  for (int a = 0; a < 4; ++a) {
    const std::string id = "{6B29FC40-CA47-1067-B31D-00DD010662D" + std::to_string(a) + "}";
    s.OriginalDNS[id] = {.V4DHCP = a % 2 == 0,
                         .V4 = {"192.168.1." + std::to_string(a + 1)},
                         .V6DHCP = true,
                         .V6 = {}};
    s.LearnedDNS[id] = {"192.168.1.1", "fe80::1%" + std::to_string(a)};
  }
  s.FirewallExtras = {"192.168.1.1", "10.0.0.1"};
  s.FirewallHash = std::string(64, 'f');
  s.KnownDNS = {"10.8.0.1", "100.100.100.100"};
  s.KnownDNSReady = true;
  for (int i = 0; i < 50; ++i) {
    s.UserBlocks.push_back({"site" + std::to_string(i) + ".example", t0.Add(minutes{i})});
  }
  s.TrustedAt = t0.Add(hours{5});
  s.ExeHash = std::string(64, 'e');
  s.ReleaseSeq = 42;
  s.ListSeq = 7;
  s.ListDate = "2026-02-20";
  s.TaskVersion = 3;
  s.RescueTaskVersion = 2;
  s.BlockedDay = "2026-03-02";
  return s;
}

fs::path benchDir() {
  const char* env = std::getenv("HUSHGATE_BENCH_DIR");
  fs::path dir = env != nullptr ? fs::path(env) : fs::temp_directory_path();
  return dir / "hushgate-state-bench";
}

void BM_StoreUpdate(benchmark::State& st) {
  const bool withVault = st.range(0) != 0;
  const fs::path dir = benchDir();
  fs::remove_all(dir);
  auto files = os::NewFiles();
  fakewin::Machine machine;
  winsys::regVault vault(machine.Reg());
  state::Disk disk{.WriteSynced = [&](const std::string& p,
                                      std::string_view b) { return files->WriteSynced(p, b); },
                   .Replace = [&](const std::string& from,
                                  const std::string& to) { return files->Replace(from, to); }};
  state::Store store(
      (dir / "state.json").string(),
      state::StoreOptions{
          .Vault = withVault ? &vault : nullptr, .Disk = std::move(disk), .Sleep = {}, .Now = {}});
  if (!store.Save(realistic())) {
    st.SkipWithError("first save failed");
    return;
  }
  for (auto _ : st) {
    const base::Status s = store.Update([](state::Settings& set) -> base::Status {
      ++set.BlockedToday;
      return {};
    });
    if (!s) {
      st.SkipWithError(s.error().Text().c_str());
      break;
    }
  }
  st.counters["file_bytes"] = static_cast<double>(fs::file_size(dir / "state.json"));
  st.counters["flushes"] = machine.Count("Flush");
  fs::remove_all(dir);
}
BENCHMARK(BM_StoreUpdate)->ArgName("vault")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PartnerPasswordCheck(benchmark::State& st) {
  lock::State l = *realistic().Lock;
  const base::Time now = l.TermEndsAt.Add(-hours{1});
  for (auto _ : st) {
    const base::Status s = l.RequestUnlock("not the password", now);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_PartnerPasswordCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace hushgate

BENCHMARK_MAIN();
