// The protection lifecycle on the simulated Windows, with a process killed at every step: the
// installer of a good install, the installer of a failing one (so its undo), and the service
// removing itself. A killed process is a step that never returns control (fakewin::Killed).
// Then the next processes run as they would on the PC (the service's repair loop if the
// service is there, then the remover or a new installer), and the PC, object by object, must
// be either protected or given back, and a new install must work or find it protected.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakewin/pc.h"
#include "service/loops.h"
#include "winsys/enforce.h"
#include "winsys/install.h"
#include "winsys/install_pc.h"
#include "winsys/internal/entries.h"
#include "winsys/internal/files.h"
#include "winsys/internal/firewall.h"
#include "winsys/internal/rescue.h"
#include "winsys/internal/tasks.h"
#include "winsys/store.h"
#include "winsys/teardown.h"

namespace hushgate::service {
namespace {

using namespace std::chrono_literals;
using winsys::Paths;

constexpr std::string_view kGuid = winsys::fixture::kWiFi;

// One PC with a Wi-Fi adapter on DHCP, on which an administrator installs. The started
// service's first pass runs inside its start (the simulation starts no program); its later
// life is runService.
struct PCUnderTest {
  PCUnderTest() : p(winsys::DefaultPaths(pc.System().Proc)) {
    winsys::fixture::ReadyForInstall(pc);
    pc.AfterServiceStart([this](std::string_view) { servicePass(true); });
    hooks.Sleep = [this](base::Duration d) { pc.Advance(d); };
    hooks.FilterWorks = [this] { return filterUp; };
    hooks.ListText = "blocked-already.test\n";
  }

  os::System& sys() { return pc.System(); }

  void servicePass(bool full) {
    pc.RunAsLocalSystem(true);
    auto store = winsys::NewStore(p, sys());
    (void)winsys::Enforce({sys(), p, passes, {}, {}}, store->Get(), {.Full = full});
    pc.RunAsLocalSystem(false);
  }

  base::Status install() {
    winsys::InstallOptions o;
    o.Lock.TermDays = 7;
    return winsys::Install(
        sys(), o, [](std::string_view) {}, hooks);
  }

  // Whether the service is there to run: registered and not on its way out.
  bool serviceRuns() {
    const auto svc = pc.Service(winsys::ServiceName);
    return svc && !svc->MarkedForDelete;
  }

  // The service's repair loop for `d`, as Core runs it: every 15 s the road is looked at, then
  // a pass (full every fourth). Ends early when the service removed protection.
  void runService(base::Duration d) {
    if (!serviceRuns()) {
      return;
    }
    service::InstallWatch watch;
    for (base::Duration t{}; t < d; t += 15s) {
      pc.RunAsLocalSystem(true);
      auto store = winsys::NewStore(p, sys());
      const bool removed = FinishRoadPass(store->Get(), watch, pc.Now(), mono, [&] {
        return winsys::Teardown(sys(), p, store->Get(), {.KeepProgram = true});
      });
      pc.RunAsLocalSystem(false);
      if (removed) {
        serviceEnded();
        return;
      }
      servicePass((t / 15s) % 4 == 0);
      pc.Advance(15s);
      mono += 15s;
    }
  }

  // The service's process ended: a service marked for deletion goes with it.
  void serviceEnded() {
    pc.RunAsLocalSystem(true);
    winsys::stopService(sys(), base::Duration::zero());
    pc.RunAsLocalSystem(false);
  }

  state::Settings settings() {
    auto s = winsys::NewStore(p, sys())->Get().Load();
    return s ? *s : state::Settings{};
  }

  // Each object of protection as it stands, and what the whole makes.
  struct Verdict {
    std::string objects;
    std::string kind;  // "protected", "given back" or "neither"
  };
  Verdict verdict() {
    const std::vector<std::string> v4 = pc.StaticDNS(kGuid, false);
    const std::vector<std::string> v6 = pc.StaticDNS(kGuid, true);
    const bool dnsOurs =
        (!v4.empty() && v4.front() == "127.0.0.1") || (!v6.empty() && v6.front() == "::1");
    const bool dnsBack = v4.empty() && v6.empty();  // DHCP, as before
    const auto rules = winsys::ourFirewallRules(sys().Reg);
    const std::size_t nRules = rules ? rules->size() : 99;
    const auto svc = pc.Service(winsys::ServiceName);
    const bool svcRuns = svc && !svc->MarkedForDelete;
    const bool hardened = svcRuns && svc->SDDL == winsys::serviceSDDL;
    const bool rescue = pc.Task(winsys::rescueTaskName).has_value();
    const bool watchdog = pc.Task(winsys::watchdogTaskName).has_value();
    const bool policies = winsys::policiesOK(sys());
    bool anyPolicy = false;
    for (const winsys::regValue& r : winsys::policyValues) {
      anyPolicy = anyPolicy || pc.M().Value(r.Key, r.Name).has_value();
    }
    pc.RunAsLocalSystem(true);
    const bool closed = winsys::filesLockedDown(sys(), p);
    const state::Settings s = settings();
    pc.RunAsLocalSystem(false);
    const std::string record = !s.Installed                      ? "off"
                               : !s.Road.empty()                 ? "road " + s.Road
                               : !s.InstallPendingSince.IsZero() ? "install pending"
                                                                 : "installed";
    Verdict out;
    out.objects = fmt::format(
        "dns={} rules={} service={} rescue task={} watchdog task={} policies={} folders "
        "closed={} record={}",
        dnsOurs   ? "filter"
        : dnsBack ? "restored"
                  : "other",
        nRules,
        !svc       ? "none"
        : hardened ? "hardened"
        : svcRuns  ? "open"
                   : "marked for deletion",
        rescue, watchdog,
        policies    ? "all"
        : anyPolicy ? "some"
                    : "none",
        closed, record);
    if (dnsOurs && nRules == 6 && hardened && rescue && watchdog && policies && closed &&
        record == "installed" && winsys::Verify(sys()).empty()) {
      out.kind = "protected";
    } else if (dnsBack && nRules == 0 && !svcRuns && !rescue && !watchdog && !anyPolicy &&
               record == "off") {
      out.kind = "given back";
    } else {
      out.kind = "neither";
    }
    return out;
  }

  fakewin::PC pc;
  const Paths p;
  winsys::InstallHooks hooks;
  winsys::DNSPasses passes;
  bool filterUp = true;
  base::Duration mono{};
};

// What runs after the killed process on a real PC, in order, until the PC is settled: the
// service (kept running by its recovery actions and the watchdog) for 6 minutes; then, if
// the service is gone, the remover the user would try next.
void nextProcesses(PCUnderTest& m) {
  m.runService(6min);
  m.pc.FinishDetached();  // a removal's background deletion, once its process ended
  if (!m.serviceRuns()) {
    (void)winsys::RemoveProgram(m.sys(), m.p, [](std::string_view) {});
    m.pc.FinishDetached();
  }
}

// After the next processes: protected or given back, and a new install works (or, protected,
// is refused as installed).
void expectSettled(PCUnderTest& m, const std::string& at) {
  const PCUnderTest::Verdict v = m.verdict();
  EXPECT_TRUE(v.kind == "protected" || v.kind == "given back")
      << "killed at " << at << ": " << v.objects;
  m.filterUp = true;
  const base::Status again = m.install();
  if (v.kind == "protected") {
    EXPECT_FALSE(again) << "killed at " << at;
  } else {
    EXPECT_TRUE(again) << "killed at " << at << ": " << again.error().Text();
    EXPECT_EQ(m.verdict().kind, "protected") << "killed at " << at << ": " << m.verdict().objects;
  }
}

// The steps of one run of `road`, counted on a PC of its own.
std::vector<std::string> stepsOf(const std::function<void(PCUnderTest&)>& prepare,
                                 const std::function<void(PCUnderTest&)>& road, bool system) {
  PCUnderTest m;
  prepare(m);
  m.pc.KillAt(0, system);
  road(m);
  return m.pc.Steps();
}

void killAtEveryStep(const std::function<void(PCUnderTest&)>& prepare,
                     const std::function<void(PCUnderTest&)>& road, bool system) {
  const std::vector<std::string> steps = stepsOf(prepare, road, system);
  ASSERT_GT(steps.size(), 10u);
  for (std::size_t k = 1; k <= steps.size(); ++k) {
    const std::string at = fmt::format("step {} ({})", k, steps[k - 1]);
    SCOPED_TRACE(at);
    PCUnderTest m;
    prepare(m);
    m.pc.KillAt(static_cast<int>(k), system);
    bool killed = false;
    try {
      road(m);
    } catch (const fakewin::Killed&) {
      killed = true;
    }
    m.pc.RunAsLocalSystem(false);
    ASSERT_TRUE(killed);
    if (system) {
      m.serviceEnded();  // the killed process was the service; its recovery starts it again
      if (auto svc = m.pc.Service(winsys::ServiceName); svc) {
        m.pc.EditService(winsys::ServiceName,
                         [](fakewin::FakeService& s) { s.State = os::ServiceState::Running; });
      }
    }
    nextProcesses(m);
    expectSettled(m, at);
  }
}

TEST(Lifecycle, AnInstallerKilledAtAnyStepLeavesThePCProtectedOrGivenBack) {
  killAtEveryStep([](PCUnderTest&) {}, [](PCUnderTest& m) { ASSERT_TRUE(m.install()); }, false);
}

TEST(Lifecycle, AFailingInstallKilledAnywhereInItsUndoLeavesThePCProtectedOrGivenBack) {
  killAtEveryStep([](PCUnderTest& m) { m.filterUp = false; },
                  [](PCUnderTest& m) { ASSERT_FALSE(m.install()); }, false);
}

TEST(Lifecycle, TheServiceKilledAnywhereInItsRemovalLeavesThePCProtectedOrGivenBack) {
  killAtEveryStep(
      [](PCUnderTest& m) {
        ASSERT_TRUE(m.install());
        m.runService(1min);
      },
      [](PCUnderTest& m) {
        m.pc.RunAsLocalSystem(true);
        auto store = winsys::NewStore(m.p, m.sys());
        ASSERT_TRUE(winsys::Teardown(m.sys(), m.p, store->Get(), {.KeepProgram = true}));
        m.pc.RunAsLocalSystem(false);
        m.serviceEnded();
      },
      true);
}

}  // namespace
}  // namespace hushgate::service
