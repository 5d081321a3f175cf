#include "winsys/adapters.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/asio_ip.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "state/counters.h"
#include "winsys/enforce.h"
#include "winsys/internal/adapters.h"
#include "winsys/internal/files.h"
#include "winsys/internal/upstream.h"
#include "winsys/run.h"
#include "winsys/upstream.h"

namespace hushgate::winsys {
namespace {

std::string regString(os::Registry& reg, std::string_view key, std::string_view name) {
  auto v = reg.GetString(key, name);
  return v ? std::move(*v) : std::string();  // unreadable counts as empty
}

std::string interfaceKey(std::string_view base, std::string_view guid) {
  return fmt::format("{}\\{}", base, guid);
}

std::string jsonString(const nlohmann::json& obj, const char* name) {
  const auto it = obj.find(name);
  // The type is tested first because get would throw on null or a number; such a member reads as
  // empty, just like a missing one.
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// True in a catch block unless the error is "no DNS client object" for the interface: it has
// no IP interface (any more), which leaves nothing to set.
constexpr std::string_view notGone = "$_.CategoryInfo.Category -ne 'ObjectNotFound'";

// The text of a quotation-mark-doubled name, as it stands inside a single-quoted literal.
std::string doubledQuotes(std::string_view name) {
  const std::string q = psq(name);
  return q.substr(1, q.size() - 2);
}

}  // namespace

std::vector<std::string> splitServers(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',' || base::IsSpace(c)) {
      if (!cur.empty()) {
        out.push_back(std::move(cur));
        // A moved-from string has an unspecified value, so it is cleared before the next item is
        // gathered.
        cur.clear();
      }
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) {
    out.push_back(std::move(cur));
  }
  return out;
}

base::Result<std::vector<adapter>> listAdapters(os::System& sys) {
  Ran r = powershell(sys.Run, listAdaptersScript, ScriptLimit);
  if (!r) {
    return std::unexpected(std::move(r.Status.error()));
  }
  const auto j = nlohmann::json::parse(base::TrimSpace(r.Output), nullptr, false);
  if (!j.is_array()) {
    return base::Fail(base::Errorf("parse adapters: not a JSON array: {}",
                                   base::TrimSpace(r.Output).substr(0, 200)));
  }
  std::vector<adapter> out;
  for (const auto& item : j) {
    if (!item.is_object()) {
      return base::Fail(base::Error("parse adapters: an item is not an object"));
    }
    adapter a;
    a.Name = jsonString(item, "Name");
    a.InterfaceGuid = jsonString(item, "InterfaceGuid");
    a.InterfaceDescription = jsonString(item, "InterfaceDescription");
    const auto hw = item.find("HardwareInterface");
    a.HardwareInterface = hw != item.end() && hw->is_boolean() && hw->get<bool>();
    a.Status = jsonString(item, "Status");
    const auto ip6 = item.find("IP6");
    a.IPv6 = ip6 != item.end() && ip6->is_boolean() && ip6->get<bool>();
    const auto index = item.find("InterfaceIndex");
    if (index != item.end() && index->is_number_unsigned() &&
        index->get<std::uint64_t>() <= UINT32_MAX) {
      a.InterfaceIndex = static_cast<std::uint32_t>(index->get<std::uint64_t>());
    }
    const auto ip = item.find("IP");
    const bool hasIP = ip != item.end() && ip->is_boolean() && ip->get<bool>();
    if (a.InterfaceGuid.empty() || a.InterfaceIndex == 0 || !hasIP ||
        a.InterfaceDescription.starts_with("Hyper-V Virtual Ethernet")) {
      continue;
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::string nameServer(os::Registry& reg, std::string_view guid, bool v6) {
  return regString(reg, interfaceKey(v6 ? tcpip6Interfaces : tcpipInterfaces, guid), "NameServer");
}

std::string dhcpNameServer(os::Registry& reg, std::string_view guid) {
  return regString(reg, interfaceKey(tcpipInterfaces, guid), "DhcpNameServer");
}

bool isOurs(os::Registry& reg, const adapter& a, const std::vector<std::string>* learned) {
  const auto canonical = [](std::vector<std::string> list) {
    for (std::string& item : list) {
      if (const auto ip = base::ParseAsioIP(item.substr(0, item.find('%')))) {
        item = ip->to_string();
      }
    }
    return list;
  };
  const auto have4 = canonical(splitServers(nameServer(reg, a.InterfaceGuid, false)));
  const auto have6 = canonical(splitServers(nameServer(reg, a.InterfaceGuid, true)));
  std::vector<std::string> tail;  // nothing known of the settings: the adapter's own extras
  if (learned == nullptr && !a.HardwareInterface) {
    for (const auto* have : {&have4, &have6}) {
      for (std::size_t i = have == &have4 ? 1 + UpstreamV4.size() : 1 + UpstreamV6.size();
           i < have->size(); ++i) {
        tail.push_back((*have)[i]);
      }
    }
    learned = &tail;
  }
  const std::vector<std::string> none;
  const auto [want4, want6] = dnsServerLists(a, learned != nullptr ? *learned : none);
  return have4 == want4 && (!a.IPv6 || have6 == want6);
}

std::vector<std::string> currentServers(os::System& sys, std::uint32_t index) {
  Ran r = powershell(sys.Run,
                     fmt::format("@(Get-DnsClientServerAddress -InterfaceIndex {} | "
                                 "ForEach-Object {{ $_.ServerAddresses }}) -join ','",
                                 index),
                     ScriptLimit);
  std::vector<std::string> out;
  // A failed command looks the same as an adapter without servers; learnServers then goes on with
  // the DHCP ones alone.
  if (!r) {
    return out;
  }
  for (const std::string& s : splitServers(base::TrimSpace(r.Output))) {
    if (auto c = UsableUpstream(s)) {
      out.push_back(std::move(*c));
    }
  }
  return out;
}

std::vector<std::string> learnServers(os::System& sys, const adapter& a,
                                      const std::vector<std::string>& learned) {
  std::vector<std::string> candidates = splitServers(dhcpNameServer(sys.Reg, a.InterfaceGuid));
  if (!isOurs(sys.Reg, a, &learned)) {
    auto current = currentServers(sys, a.InterfaceIndex);
    candidates.insert(candidates.end(), current.begin(), current.end());
  }
  std::vector<std::string> out;
  for (const std::string& s : candidates) {
    auto c = UsableUpstream(s);
    if (c && std::find(out.begin(), out.end(), *c) == out.end()) {
      out.push_back(std::move(*c));
    }
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> dnsServerLists(
    const adapter& a, const std::vector<std::string>& learned) {
  std::vector<std::string> v4 = {std::string(ourDNS)};
  std::vector<std::string> v6 = {"::1"};
  v4.insert(v4.end(), UpstreamV4.begin(), UpstreamV4.end());
  v6.insert(v6.end(), UpstreamV6.begin(), UpstreamV6.end());
  if (!a.HardwareInterface) {
    for (const std::string& s : learned) {
      auto c = privateUpstream(s);
      if (!c) {
        continue;
      }
      auto& list = c->find(':') != std::string::npos ? v6 : v4;
      if (std::find(list.begin(), list.end(), *c) == list.end()) {
        list.push_back(std::move(*c));
      }
    }
  }
  return {std::move(v4), std::move(v6)};
}

base::Status pointDNSAtUs(os::System& sys, DNSPasses& passes, state::Settings& s) {
  if (dnsUnchanged(sys, passes)) {
    return {};
  }
  auto adapters = listAdapters(sys);
  if (!adapters) {
    rememberDNSState(sys, passes, false);
    return std::unexpected(std::move(adapters.error()));
  }
  const std::vector<std::string> none;
  const auto learnedOf = [&](const std::string& guid) -> const std::vector<std::string>& {
    const auto it = s.LearnedDNS.find(guid);
    return it != s.LearnedDNS.end() ? it->second : none;
  };
  std::set<std::string> present;
  std::vector<std::string> errors;
  for (const adapter& a : *adapters) {
    present.insert(a.InterfaceGuid);
    const std::string seenAs = fmt::format("{}adapter {}", networkObject, a.InterfaceGuid);
    bool relearned = false;
    if (a.Status == "Up") {
      const auto servers = learnServers(sys, a, learnedOf(a.InterfaceGuid));
      if (!a.HardwareInterface) {
        noteVPNDNS(s, servers, sys.Now());
      }
      std::vector<std::string> learned;
      for (const std::string& srv : servers) {
        if (auto c = privateUpstream(srv)) {
          learned.push_back(std::move(*c));
        }
      }
      if (!learned.empty() && !sameList(learned, learnedOf(a.InterfaceGuid))) {
        s.LearnedDNS[a.InterfaceGuid] = std::move(learned);
        relearned = !a.HardwareInterface;  // its lists change with what it learned
      }
    }
    if (isOurs(sys.Reg, a, &learnedOf(a.InterfaceGuid))) {
      passes.SeenInPlace(seenAs, true);
      continue;
    }
    if (passes.SeenInPlace(seenAs, false) && !relearned) {
      noteTamper(s, TamperAdapterDNS, sys.Now());
    }
    if (!s.OriginalDNS.contains(a.InterfaceGuid) && s.KnownDNSReady) {
      noteTamper(s, TamperNewAdapter, sys.Now());
    }
    if (!s.OriginalDNS.contains(a.InterfaceGuid)) {
      const std::string v4 = nameServer(sys.Reg, a.InterfaceGuid, false);
      const std::string v6 = nameServer(sys.Reg, a.InterfaceGuid, true);
      s.OriginalDNS[a.InterfaceGuid] = state::AdapterDNS{.V4DHCP = v4.empty(),
                                                         .V4 = splitServers(v4),
                                                         .V6DHCP = v6.empty(),
                                                         .V6 = splitServers(v6)};
    }
    const auto [v4, v6] = dnsServerLists(a, learnedOf(a.InterfaceGuid));
    // An adapter that lost its IP interface since the listing has nothing to set.
    Ran r = powershell(
        sys.Run,
        fmt::format("try {{ Set-DnsClientServerAddress -InterfaceIndex {} -ServerAddresses {} "
                    "-ErrorAction Stop }} catch {{ if ({}) {{ throw }} }}; try {{ "
                    "Set-DnsClientServerAddress -InterfaceIndex {} -ServerAddresses {} "
                    "-ErrorAction Stop }} catch {{}}",
                    a.InterfaceIndex, psList(v4), notGone, a.InterfaceIndex, psList(v6)),
        ScriptLimit);
    if (!r) {
      errors.push_back(r.Status.error().Text());
    } else {
      passes.SeenInPlace(seenAs, true);
    }
  }
  s.KnownDNSReady = true;
  // Gone adapters, and public servers that an earlier version learned, are forgotten.
  for (auto& [guid, list] : s.LearnedDNS) {
    std::erase_if(list, [](const std::string& srv) { return !privateUpstream(srv); });
  }
  std::erase_if(s.LearnedDNS, [&](const auto& entry) {
    return !present.contains(entry.first) || entry.second.empty();
  });
  rememberDNSState(sys, passes, errors.empty());
  if (!errors.empty()) {
    return base::Fail(base::Errorf("set dns: {}", fmt::join(errors, "; ")));
  }
  return {};
}

bool dnsOK(os::System& sys, const state::Settings* s) {
  auto adapters = listAdapters(sys);
  if (!adapters || adapters->empty()) {
    return false;
  }
  const std::vector<std::string> none;
  return std::all_of(adapters->begin(), adapters->end(), [&](const adapter& a) {
    if (s == nullptr) {
      return isOurs(sys.Reg, a, nullptr);
    }
    const auto it = s->LearnedDNS.find(a.InterfaceGuid);
    return isOurs(sys.Reg, a, it != s->LearnedDNS.end() ? &it->second : &none);
  });
}

base::Status restoreDNS(os::System& sys, const state::Settings& s) {
  auto adapters = listAdapters(sys);
  if (!adapters) {
    return std::unexpected(std::move(adapters.error()));
  }
  // The pointers refer to elements of adapters, which must not be resized while this map is in
  // use.
  std::map<std::string, const adapter*> present;
  for (const adapter& a : *adapters) {
    present[a.InterfaceGuid] = &a;
  }
  std::string script;
  for (const auto& [guid, orig] : s.OriginalDNS) {
    const auto it = present.find(guid);
    if (it == present.end()) {
      continue;
    }
    const adapter& a = *it->second;
    // The reset comes first and the fixed servers are put back on top. With fixed IPv4 and
    // automatic IPv6 originals, the reset is followed by one set command, for IPv4.
    std::string stmts = fmt::format(
        "Set-DnsClientServerAddress -InterfaceIndex {} -ResetServerAddresses -ErrorAction Stop",
        a.InterfaceIndex);
    if (!orig.V4DHCP && !orig.V4.empty()) {
      stmts += fmt::format(
          "; Set-DnsClientServerAddress -InterfaceIndex {} -ServerAddresses {} -ErrorAction Stop",
          a.InterfaceIndex, psList(orig.V4));
    }
    if (!orig.V6DHCP && !orig.V6.empty()) {
      stmts += fmt::format(
          "; Set-DnsClientServerAddress -InterfaceIndex {} -ServerAddresses {} -ErrorAction Stop",
          a.InterfaceIndex, psList(orig.V6));
    }
    // Each adapter has its own try, so one failure does not keep the rest from being restored. The
    // catch prints the failure instead of throwing, and the search for "FAILED " below depends on
    // that exact word.
    script +=
        fmt::format("try {{ {} }} catch {{ if ({}) {{ 'FAILED {}: ' + $_.Exception.Message }} }}\n",
                    stmts, notGone, doubledQuotes(a.Name));
  }
  if (script.empty()) {
    return {};
  }
  Ran r = powershell(sys.Run, script, ScriptLimit);
  if (!r) {
    return base::Fail(base::Wrap(std::move(r.Status.error()), "restore dns"));
  }
  if (r.Output.find("FAILED ") != std::string::npos) {
    return base::Fail(base::Errorf("restore dns: {}", base::TrimSpace(r.Output)));
  }
  return {};
}

base::Status PauseDNS(os::System& sys, const state::Settings& s) {
  // The result is only kept here: the rules are deleted and the cache is flushed even when
  // restoring failed.
  base::Status restored = restoreDNS(sys, s);
  for (std::string_view rule : {dnsRuleUDP, dnsRuleTCP}) {
    const std::string args[] = {"delete", "rule", "name=" + std::string(rule)};
    (void)netsh(sys.Run, args, ToolLimit);
  }
  // Flushed after the servers were changed, so that answers cached under the old ones do not
  // linger.
  FlushDNSCache(sys);
  return restored;
}

void FlushDNSCache(os::System& sys) {
  const std::string args[] = {"/flushdns"};
  (void)run(sys.Run, IpconfigExe, args, ToolLimit);
}

std::string dnsSignature(os::Registry& reg) {
  auto names = reg.ListSubkeys(tcpipInterfaces);
  if (!names) {
    return {};
  }
  std::sort(names->begin(), names->end());
  base::SHA256 sha;
  const auto feed = [&sha](std::string_view piece) { sha.Add(piece); };
  for (const std::string& name : *names) {
    const std::string key = interfaceKey(tcpipInterfaces, name);
    if (!reg.OpenKey(key)) {
      continue;
    }
    feed(name);
    for (std::string_view value : {"NameServer", "DhcpNameServer", "DhcpIPAddress"}) {
      feed("|");
      feed(regString(reg, key, value));
    }
    const std::string key6 = interfaceKey(tcpip6Interfaces, name);
    if (reg.OpenKey(key6)) {
      feed("|6:");
      feed(regString(reg, key6, "NameServer"));
    }
    feed("\n");
  }
  return sha.Hex();
}

bool dnsUnchanged(os::System& sys, DNSPasses& passes) {
  std::string last;
  {
    std::lock_guard lock(passes.sigMu);
    // A skipped pass does not move lastFull, so the time runs from the last successful full pass.
    // At exactly 300 seconds the signature still decides; beyond that the pass is full regardless.
    const base::Duration since = sys.Now().Sub(passes.lastFull);
    // A clock set back counts as stale too, so a full pass is never put off indefinitely.
    if (passes.lastSig.empty() || since > fullPassEvery || since < base::Duration::zero()) {
      return false;
    }
    last = passes.lastSig;
  }
  return dnsSignature(sys.Reg) == last;  // the registry is read outside the lock
}

void rememberDNSState(os::System& sys, DNSPasses& passes, bool ok) {
  // Computed before the lock is taken, so no registry reading happens while sigMu is held.
  std::string sig = ok ? dnsSignature(sys.Reg) : std::string();
  const base::Time now = sys.Now();
  std::lock_guard lock(passes.sigMu);
  passes.lastSig = std::move(sig);
  // A failure leaves lastFull alone; the empty signature is enough to make dnsUnchanged return
  // false.
  if (ok) {
    passes.lastFull = now;
  }
}

void ForceFullPass(os::System& sys, DNSPasses& passes) {
  rememberDNSState(sys, passes, false);
  std::lock_guard lock(passes.sigMu);
  std::erase_if(passes.inPlace,
                [](const std::string& what) { return what.starts_with(networkObject); });
}

bool DNSPasses::SeenInPlace(std::string_view what, bool now) {
  std::lock_guard lock(sigMu);
  const auto it = inPlace.find(what);
  const bool before = it != inPlace.end();
  if (now && !before) {
    inPlace.emplace(what);
  } else if (!now && before) {
    inPlace.erase(it);
  }
  return before;
}

bool noteVPNDNS(state::Settings& s, const std::vector<std::string>& servers, base::Time now) {
  bool unknown = false;
  for (const std::string& srv : servers) {
    if (std::find(s.KnownDNS.begin(), s.KnownDNS.end(), srv) != s.KnownDNS.end()) {
      continue;
    }
    unknown = true;
    if (s.KnownDNS.size() < knownDNSMax) {
      s.KnownDNS.push_back(srv);
    }
  }
  return unknown && s.KnownDNSReady && state::Count(s, state::BypassCounter, now);
}

}  // namespace hushgate::winsys
