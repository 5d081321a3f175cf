#include "winsys/enforce.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "os/clock.h"
#include "state/counters.h"
#include "winsys/guard.h"
#include "winsys/internal/adapters.h"
#include "winsys/internal/entries.h"
#include "winsys/internal/files.h"
#include "winsys/internal/firewall.h"
#include "winsys/internal/rescue.h"
#include "winsys/internal/tasks.h"
#include "winsys/internal/vault.h"
#include "winsys/run.h"
#include "winsys/upstream.h"

namespace hushgate::winsys {
namespace {

// The failures of one pass, in order.
class Collected {
 public:
  void Add(const base::Status& st) {
    if (!st) {
      texts_.push_back(st.error().Text());
    }
  }
  [[nodiscard]] base::Status Result() const {
    if (texts_.empty()) {
      return {};
    }
    return base::Fail(base::Errorf("{}", fmt::join(texts_, "; ")));
  }

 private:
  std::vector<std::string> texts_;
};

std::vector<std::string> builtInUpstreams() {
  std::vector<std::string> out(UpstreamV4.begin(), UpstreamV4.end());
  out.insert(out.end(), UpstreamV6.begin(), UpstreamV6.end());
  return out;
}

// What a pass's step saw of one object.
struct seen {
  // It was in place at this pass's check.
  bool InPlace = false;
  // It is in place again after the step.
  bool Repaired = false;
};

// Counts a repair of the object `key` as tampering `word` when an earlier pass found it in
// place.
void noteRepair(EnforceContext& ctx, state::Settings& st, std::string_view key,
                std::string_view word, seen s) {
  const bool before = ctx.Passes.SeenInPlace(key, s.InPlace || s.Repaired);
  if (!s.InPlace && before) {
    noteTamper(st, word, ctx.Sys.Now());
  }
}
void noteRepair(EnforceContext& ctx, state::Settings& st, std::string_view word, seen s) {
  noteRepair(ctx, st, word, word, s);
}

// Keeps the object `word` in place: `repair` runs when it is not, what it returns is
// collected, and the repair is noted as above.
template <typename Repair>
void keepInPlace(EnforceContext& ctx, state::Settings& st, Collected& errs, std::string_view word,
                 bool inPlace, Repair repair) {
  bool repaired = false;
  if (!inPlace) {
    const base::Status done = repair();
    errs.Add(done);
    repaired = done.has_value();
  }
  noteRepair(ctx, st, word, {.InPlace = inPlace, .Repaired = repaired});
}

// The service's permissions, hardened again when they differ (or cannot be read). Not while
// an install is still under way (it hardens them at its end, after it could still undo
// everything), nor in a development install, which stays open to administrators.
void enforcePermissions(EnforceContext& ctx, state::Settings& st, Collected& errs) {
  if (!st.InstallPendingSince.IsZero() || st.Dev) {
    return;
  }
  const base::Result<bool> ok = servicePermissionsOK(ctx.Sys);
  if (ok && *ok) {
    noteRepair(ctx, st, TamperServicePermissions, {.InPlace = true, .Repaired = true});
    return;
  }
  if (!ok) {
    errs.Add(base::Fail(ok.error()));
  }
  const base::Status hardened = hardenService(ctx.Sys);
  errs.Add(hardened);
  noteRepair(ctx, st, TamperServicePermissions,
             {.InPlace = false, .Repaired = hardened.has_value()});
}

// Adapter DNS and the firewall rules: left alone while protection is paused.
void enforceNetwork(EnforceContext& ctx, state::Settings& st, bool full, Collected& errs) {
  errs.Add(pointDNSAtUs(ctx.Sys, ctx.Passes, st));
  const std::vector<std::string> extras = ExtraUpstreams(st.LearnedDNS, builtInUpstreams());
  const bool rulesOK = !full || firewallOK(ctx.Sys.Reg, &st);
  const bool rebuild = !sameList(extras, st.FirewallExtras) || !rulesOK;
  bool applied = false;
  if (rebuild) {
    const base::Status done = applyFirewall(ctx.Sys, extras);
    errs.Add(done);
    applied = done.has_value();
    if (applied) {
      st.FirewallExtras = extras;
      rememberFirewall(ctx.Sys.Reg, st);
    }
  } else if (full && st.FirewallHash.empty()) {
    rememberFirewall(ctx.Sys.Reg, st);
  }
  // Rules rebuilt for new extras are no tampering; only a full pass judges the rules.
  if (full) {
    noteRepair(ctx, st, fmt::format("{}{}", networkObject, TamperFirewallRule), TamperFirewallRule,
               {.InPlace = rulesOK, .Repaired = applied});
  }
}

// The firewall itself: switched on in every profile, not switched off or told to ignore our
// rules by policy, and no rule of the user's blocking the built-in resolvers.
void enforceFirewallItself(EnforceContext& ctx, state::Settings& st, Collected& errs) {
  keepInPlace(ctx, st, errs, TamperFirewallOff, firewallProfilesOn(ctx.Sys.Reg),
              [&] { return turnFirewallOn(ctx.Sys); });

  const auto holes = firewallPolicyHoles(ctx.Sys.Reg);
  keepInPlace(ctx, st, errs, TamperFirewallPolicy, holes.empty(),
              [&] { return clearFirewallPolicy(ctx.Sys.Reg, holes); });

  const std::vector<std::string> blocks = resolverBlockRules(ctx.Sys.Reg);
  bool disabled = !blocks.empty();
  for (const std::string& id : blocks) {
    const base::Status done = disableRule(ctx.Sys, id);
    errs.Add(done);
    disabled = disabled && done.has_value();
  }
  noteRepair(ctx, st, TamperResolverBlock, {.InPlace = blocks.empty(), .Repaired = disabled});
}

void enforceRescue(EnforceContext& ctx, state::Settings& st, Collected& errs) {
  const bool taskOK = taskInPlace(ctx.Sys, rescueTaskName, rescueTaskWant(ctx.P));
  const bool filesOK = rescueFilesOK(ctx.Sys.FS, ctx.P);
  bool filesWritten = false;
  bool taskCreated = false;
  if (!filesOK || !taskOK || st.RescueTaskVersion != rescueTaskVersion) {
    const base::Status written = writeRescueFiles(ctx.Sys, ctx.P, st, {});
    errs.Add(written);
    filesWritten = written.has_value();
    if (written && (!taskOK || st.RescueTaskVersion != rescueTaskVersion)) {
      const base::Status created = createRescueTask(ctx.Sys, ctx.P);
      errs.Add(created);
      taskCreated = created.has_value();
      if (created) {
        st.RescueTaskVersion = rescueTaskVersion;
      }
    }
  }
  noteRepair(ctx, st, TamperRescueFiles, {.InPlace = filesOK, .Repaired = filesWritten});
  noteRepair(ctx, st, TamperRescueTask, {.InPlace = taskOK, .Repaired = taskCreated});
  // Once more, so that the data follow the current lock end and adapter settings.
  errs.Add(writeRescueFiles(ctx.Sys, ctx.P, st, {}));
}

// The full pass's steps, also while paused.
void enforceFull(EnforceContext& ctx, state::Settings& st, Collected& errs) {
  enforceFirewallItself(ctx, st, errs);
  const ServiceRepair repaired = repairServiceConfig(ctx.Sys, ctx.P.Exe);
  errs.Add(repaired.Status);
  if (repaired.ConfigRepaired) {
    noteTamper(st, TamperServiceSetting, ctx.Sys.Now());
  }
  noteRepair(ctx, st, TamperServiceRecovery,
             {.InPlace = !repaired.RecoveryWrong, .Repaired = repaired.RecoveryRepaired});
  enforcePermissions(ctx, st, errs);

  errs.Add(protectServiceKey(ctx.Sys));
  errs.Add(protectVaultKey(ctx.Sys.Reg));

  // The folders closed as the install left them (once it is done; open in a development
  // install). Not counted: the check cannot tell a change from a lock-down that never ran.
  if (!st.Dev && st.InstallPendingSince.IsZero() && !filesLockedDown(ctx.Sys, ctx.P)) {
    errs.Add(lockDownFiles(ctx.Sys, ctx.P, false));
  }

  const base::Result<int> removed = CleanHosts(ctx.Sys, ctx.P, ctx.Hosts);
  if (!removed) {
    errs.Add(base::Fail(removed.error()));
  } else if (*removed > 0) {
    noteTamper(st, TamperHostsFile, ctx.Sys.Now());
  }

  keepInPlace(ctx, st, errs, TamperPolicy, policiesOK(ctx.Sys),
              [&] { return applyPolicies(ctx.Sys); });

  const base::Result<std::string> guard = EnsureGuard(ctx.Sys, ctx.P, st);
  if (!guard) {
    errs.Add(base::Fail(guard.error()));
  } else if (!guard->empty()) {
    noteTamper(st, *guard, ctx.Sys.Now());
  }

  const bool watchdogOK =
      taskInPlace(ctx.Sys, watchdogTaskName, {.Execute = ctx.P.GuardExe, .Arguments = "watchdog"});
  bool watchdogCreated = false;
  if (!watchdogOK || st.TaskVersion != watchdogTaskVersion) {
    const base::Status created = createTask(ctx.Sys, ctx.P.GuardExe);
    errs.Add(created);
    watchdogCreated = created.has_value();
    if (created) {
      st.TaskVersion = watchdogTaskVersion;
    }
  }
  noteRepair(ctx, st, TamperWatchdogTask, {.InPlace = watchdogOK, .Repaired = watchdogCreated});

  keepInPlace(ctx, st, errs, TamperAppsEntry, arpOK(ctx.Sys),
              [&] { return writeARP(ctx.Sys, ctx.P); });

  enforceRescue(ctx, st, errs);
}

}  // namespace

base::Status Enforce(EnforceContext outer, state::Store& store, EnforceOptions opts) {
  const bool full = opts.Full;
  // Every tool of the pass runs within one budget, attempts of the update included.
  BoundedRunner bounded(outer.Sys.Run,
                        outer.Clock ? outer.Clock : std::function<base::Duration()>(os::SinceBoot),
                        full ? FullPassLimit : LightPassLimit);
  os::System sys = withRunner(outer.Sys, bounded);
  EnforceContext ctx{sys, outer.P, outer.Passes, outer.Hosts, outer.Clock};
  // The update saves what the steps changed even when the pass failed, and returns the
  // save's error in place of the pass's.
  return store.Update([&](state::Settings& st) -> base::Status {
    // Nothing to keep while protection is off or being taken off (the road is finished by
    // the teardown, which the pass must not undo).
    if (!st.Installed || !st.Road.empty()) {
      return {};
    }
    Collected errs;
    if (st.PausedSince.IsZero()) {
      enforceNetwork(ctx, st, full, errs);
    }
    if (full) {
      enforceFull(ctx, st, errs);
    }
    return errs.Result();
  });
}

std::vector<std::string> Verify(os::System& sys) {
  std::vector<std::string> missing;
  if (!dnsOK(sys)) {
    missing.emplace_back("adapter DNS");
  }
  if (!firewallOK(sys.Reg, nullptr)) {
    missing.emplace_back("firewall rules");
  }
  if (!firewallProfilesOn(sys.Reg) || !firewallPolicyHoles(sys.Reg).empty()) {
    missing.emplace_back("firewall switched on");
  }
  if (!policiesOK(sys)) {
    missing.emplace_back("browser/Windows DoH policies");
  }
  if (!taskOK(sys)) {
    missing.emplace_back("watchdog task");
  }
  if (!rescueTaskOK(sys.Reg)) {
    missing.emplace_back("rescue task");
  }
  if (!arpOK(sys)) {
    missing.emplace_back("Add/Remove Programs entry");
  }
  return missing;
}

void noteTamper(state::Settings& st, std::string_view word, base::Time now) {
  state::CountTamper(st, word, now);
}

}  // namespace hushgate::winsys
