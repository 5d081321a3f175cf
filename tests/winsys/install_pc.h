// For the tests of an install on the simulated Windows, which starts no program: a PC ready
// for an install, the service's first full pass run at its start, and waits that only move
// the PC clock.
#pragma once

#include <string>
#include <string_view>

#include "fakewin/pc.h"
#include "winsys/enforce.h"
#include "winsys/install.h"
#include "winsys/paths.h"
#include "winsys/store.h"

namespace hushgate::winsys::fixture {

inline constexpr std::string_view kWiFi = "{5E2C1A34-0000-4000-8000-00000000A001}";

// The stock keys, an elevated administrator and a Wi-Fi adapter (kWiFi) on DHCP DNS.
inline void ReadyForInstall(fakewin::PC& pc) {
  pc.AddStockKeys();
  pc.SetElevated(true);
  pc.AddAdapter({.Name = "Wi-Fi",
                 .InterfaceGuid = std::string(kWiFi),
                 .InterfaceDescription = "Wireless NIC"});
  pc.SetDHCPDNS(kWiFi, {"192.168.1.1"});
}

// At each service start, one full enforcement pass as the local system account, the way the
// started service begins. `pc` and `p` must outlive the PC's service starts.
inline void FullPassAtServiceStart(fakewin::PC& pc, const Paths& p) {
  pc.AfterServiceStart([&pc, &p](std::string_view) {
    pc.RunAsLocalSystem(true);
    auto store = NewStore(p, pc.System());
    DNSPasses passes;
    (void)Enforce(EnforceContext{pc.System(), p, passes, {}, {}}, store->Get(), {.Full = true});
    pc.RunAsLocalSystem(false);
  });
}

// Waits that advance `pc`'s clock, a filter that works, and a one-name list.
inline InstallHooks QuickInstallHooks(fakewin::PC& pc) {
  InstallHooks h;
  h.Sleep = [&pc](base::Duration d) { pc.Advance(d); };
  h.FilterWorks = [] { return true; };
  h.ListText = "listed.test\n";
  return h;
}

}  // namespace hushgate::winsys::fixture
