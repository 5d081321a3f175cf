// The simulated Windows Firewall. Rules live where the firewall keeps them: one REG_SZ value
// per rule under FirewallRulesKey, named like a GUID, holding the rule as "|"-separated
// fields ("v2.31|Action=Block|Active=TRUE|Dir=Out|Protocol=17|RPort=53|RA4=...|RA6=...|
// Name=...|"). netsh's "advfirewall firewall add rule" and "delete rule" write and delete
// them, refusing what netsh refuses with its own text and exit code 1: a parameter it does
// not know, a value it does not take (with its texts for a bad remoteip, port or protocol),
// a missing name, direction or action; a change from a process that is not elevated.
// Parameters netsh knows but the simulation does not model fail the running test, like any
// unknown invocation.
//
// Tests tamper with rules through the registry, as a user with regedit or the firewall
// console would: pc.System().Reg.SetString(FirewallRulesKey, value, text) and DeleteValue.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fakewin/machine.h"

namespace hushgate::fakewin {

class PC;

inline constexpr std::string_view FirewallRulesKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\"
    "FirewallRules";

// Where the firewall keeps each profile's switch (value "EnableFirewall", 1 on, 0 off), as
// "netsh advfirewall set <profile> state on|off" writes it (elevated only; the private
// profile's key is StandardProfile). The policy store (Group Policy) is plain registry under
// "SOFTWARE\Policies\Microsoft\WindowsFirewall\<Profile>".
inline constexpr std::string_view FirewallPolicyKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy";
inline constexpr std::string_view FirewallProfiles[] = {"DomainProfile", "StandardProfile",
                                                        "PublicProfile"};

// Creates the rules key and the profiles (all on), and registers netsh and
// Disable-NetFirewallRule (by rule ID; Windows' "not found" and "access denied" records) with the
// PC's command interpreter. PC does this.
void InstallFirewall(PC& pc);

// Every value of the rules key: value name -> rule text.
std::map<std::string, std::string> FirewallStore(Machine& m);
// The name of the first value holding the rule called `rule` (ASCII case ignored), if any.
std::optional<std::string> FirewallValueOf(Machine& m, std::string_view rule);

}  // namespace hushgate::fakewin
