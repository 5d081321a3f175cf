// Smaller system entries of the simulated Windows: Start-menu shortcuts made through the
// WScript.Shell object, and policy values as the programs that read them apply them.
//
// A shortcut script has the form
//   $s=(New-Object -ComObject WScript.Shell).CreateShortcut('<path>'); $s.TargetPath='<target>';
//   $s.WorkingDirectory='<folder>'; $s.Save()
// and, as on Windows, fails for a path that does not end in ".lnk" or ".url" and when the
// folder of the shortcut does not exist. The shortcut file records target and folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fakewin/machine.h"

namespace hushgate::fakewin {

class PC;

struct Shortcut {
  std::string TargetPath;
  std::string WorkingDirectory;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// The shortcut file at `path`, or nothing when there is none.
std::optional<Shortcut> ReadShortcut(const PC& pc, const std::filesystem::path& path);

// The policy value as the browser (or the DNS client) applies it: the value when it has the
// policy's type and an allowed content, else nothing (the program ignores it and reports a
// policy error). Known policies: DnsOverHttpsMode of Chrome, Edge, Brave and Chromium
// ("off", "automatic", "secure"), Firefox's DNSOverHTTPS Enabled and Locked (0 or 1), the
// DNS client's DoHPolicy (0 to 3). Any other policy fails the test.
std::optional<RegValue> AppliedPolicy(Machine& m, std::string_view key, std::string_view name);

}  // namespace hushgate::fakewin
