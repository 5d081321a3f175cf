// A simulated PC on which protection was installed: the program files, one Ethernet adapter
// with DHCP DNS, the settings saved as installed, the service created and hardened, and one
// full enforcement pass run by the service (the local system account).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "blocklist/matcher.h"
#include "fakewin/pc.h"
#include "state/settings.h"
#include "winsys/adapters.h"
#include "winsys/enforce.h"
#include "winsys/internal/entries.h"
#include "winsys/paths.h"
#include "winsys/store.h"

namespace hushgate::winsys::fixture {

inline constexpr std::string_view kEth = "{4D36E972-E325-11CE-BFC1-08002BE10318}";

// Blocks "blocked.test" and its subdomains; expects names already lower-cased.
class OneSite final : public blocklist::Matcher {
 public:
  blocklist::Verdict Match(std::string_view name) const override {
    if (name == "blocked.test" || name.ends_with(".blocked.test")) {
      return blocklist::Verdict::Hit("blocked.test");
    }
    return {};
  }
};

class Protected {
 public:
  Protected() : p(DefaultPaths(pc.System().Proc)), store(NewStore(p, pc.System())) {
    pc.SetElevated(true);
    pc.WriteFile(p.Exe, "MZ the service program");
    pc.WriteFile(p.UIExe, "MZ the window program");
    std::filesystem::create_directories(p.DataDir);
    pc.AddAdapter({.Name = "Ethernet",
                   .InterfaceGuid = std::string(kEth),
                   .InterfaceDescription = "Intel(R) Ethernet Connection"});
    pc.SetDHCPDNS(kEth, {"192.168.1.1"});
    state::Settings s;
    s.Installed = true;
    s.InstalledAt = pc.Now();
    EXPECT_TRUE(store->Get().Save(s));
    // The installer (an administrator) creates and hardens the service; the service then runs
    // as the local system account.
    EXPECT_TRUE(createService(sys(), p.Exe));
    EXPECT_TRUE(hardenService(sys()));
    pc.RunAsLocalSystem(true);
  }

  os::System& sys() { return pc.System(); }
  base::Status enforce(bool full) {
    return Enforce({sys(),
                    p,
                    passes,
                    {.Matcher = &site, .Sleep = [](base::Duration) {}},
                    [this] { return pc.Now().Sub(base::Time::Unix(0)); }},
                   store->Get(), {.Full = full});
  }
  state::Settings settings() {
    auto s = store->Get().Load();
    EXPECT_TRUE(s) << s.error().Text();
    return s.value_or(state::Settings{});
  }

  fakewin::PC pc;
  Paths p;
  std::unique_ptr<SettingsStore> store;
  DNSPasses passes;
  OneSite site;
};

}  // namespace hushgate::winsys::fixture
