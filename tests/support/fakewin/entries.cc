// Shortcuts through WScript.Shell and the programs' reading of policy values (entries.h).
#include "fakewin/entries.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "fakewin/pc.h"
#include "fakewin/ps.h"

namespace hushgate::fakewin {
namespace {

namespace fs = std::filesystem;

// These two prefixes are the contract between the script form that writes shortcuts and
// ReadShortcut, so both use the same constants.
constexpr std::string_view kTargetLine = "TargetPath=";
constexpr std::string_view kFolderLine = "WorkingDirectory=";

struct ShortcutScript {
  std::string Path, Target, Folder;
};

// Accepts one exact sequence: create, target, folder, save. A missing step, another order or text
// after Save gives an empty result.
std::optional<ShortcutScript> parseShortcut(std::string_view script) {
  ScriptCursor c(script);
  ShortcutScript s;
  if (!c.Lit("$s=(New-Object -ComObject WScript.Shell).CreateShortcut(")) {
    return std::nullopt;
  }
  auto path = c.Str();
  if (!path || !c.Lit("); $s.TargetPath=")) {
    return std::nullopt;
  }
  auto target = c.Str();
  if (!target || !c.Lit("; $s.WorkingDirectory=")) {
    return std::nullopt;
  }
  auto folder = c.Str();
  if (!folder || !c.Lit("; $s.Save()") || !c.AtEnd()) {
    return std::nullopt;
  }
  return ShortcutScript{std::move(*path), std::move(*target), std::move(*folder)};
}

// Builds the error PowerShell prints when a COM method throws; args is the number of arguments in
// the failed call.
std::string exception(std::string_view method, int args, std::string_view text) {
  return fmt::format(
      "Exception calling \"{}\" with \"{}\" argument(s): \"{}\"\r\nAt line:1 char:1\r\n"
      "    + CategoryInfo          : NotSpecified: (:) [], MethodInvocationException\r\n"
      "    + FullyQualifiedErrorId : ComMethodTargetInvocation\r\n",
      method, args, text);
}

}  // namespace

std::optional<Shortcut> ReadShortcut(const PC& pc, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return std::nullopt;
  }
  Shortcut s;
  for (const std::string& line : base::Split(pc.ReadFile(path), '\n')) {
    // Splitting at '\n' leaves the '\r' of each line end, which the trim removes together with
    // outer spaces.
    std::string_view l = base::TrimSpace(line);
    if (l.starts_with(kTargetLine)) {
      s.TargetPath = std::string(l.substr(kTargetLine.size()));
    } else if (l.starts_with(kFolderLine)) {
      s.WorkingDirectory = std::string(l.substr(kFolderLine.size()));
    }
  }
  return s;
}

// Returns a value only if the program reading it would accept it. A missing value, a wrong type
// and an unknown setting all give an empty result.
std::optional<RegValue> AppliedPolicy(Machine& m, std::string_view key, std::string_view name) {
  struct Policy {
    std::string_view Key, Name;
    bool Text;
    // Unused for text policies. With Max 3, DoHPolicy accepts 0 to 3 and refuses 4.
    std::uint32_t Max;  // numbers: 0..Max
  };
  constexpr Policy policies[] = {
      {"SOFTWARE\\Policies\\Google\\Chrome", "DnsOverHttpsMode", true, 0},
      {"SOFTWARE\\Policies\\Microsoft\\Edge", "DnsOverHttpsMode", true, 0},
      {"SOFTWARE\\Policies\\BraveSoftware\\Brave", "DnsOverHttpsMode", true, 0},
      {"SOFTWARE\\Policies\\Chromium", "DnsOverHttpsMode", true, 0},
      {"SOFTWARE\\Policies\\Mozilla\\Firefox\\DNSOverHTTPS", "Enabled", false, 1},
      {"SOFTWARE\\Policies\\Mozilla\\Firefox\\DNSOverHTTPS", "Locked", false, 1},
      {"SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient", "DoHPolicy", false, 3},
  };
  // Registry key and value names ignore case, so the table lookup does too.
  const auto same = [](std::string_view a, std::string_view b) {
    return base::ToLowerASCII(a) == base::ToLowerASCII(b);
  };
  for (const Policy& p : policies) {
    if (!same(p.Key, key) || !same(p.Name, name)) {
      continue;
    }
    auto v = m.Value(key, name);
    if (!v) {
      return std::nullopt;
    }
    if (p.Text) {
      const auto* s = std::get_if<std::string>(&*v);
      // The value itself is compared with case, so "Secure" does not apply.
      if (s == nullptr || (*s != "off" && *s != "automatic" && *s != "secure")) {
        return std::nullopt;
      }
      return v;
    }
    const auto* n = std::get_if<std::uint32_t>(&*v);
    if (n == nullptr || *n > p.Max) {
      return std::nullopt;
    }
    return v;
  }
  // Asking for a policy outside the table fails the running test, so a mistyped key cannot pass
  // for a policy that is merely not set.
  ADD_FAILURE() << "simulated Windows: no program reads the policy " << key << "\\" << name;
  return std::nullopt;
}

void PC::installEntries() {
  // Created up front because the shortcut form below refuses to save into a folder that does not
  // exist.
  fs::create_directories(root_ / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" /
                         "Programs");
  AddScriptForm([this](std::string_view script) -> std::optional<os::Exit> {
    auto s = parseShortcut(script);
    if (!s) {
      return std::nullopt;
    }
    const std::string lower = base::ToLowerASCII(s->Path);
    if (!lower.ends_with(".lnk") && !lower.ends_with(".url")) {
      // After CreateShortcut fails, $s is null, so both assignments and the Save call fail as
      // well; the output strings all four errors together.
      const std::string noProperty =
          "The property '{}' cannot be found on this object. Verify that the property exists "
          "and can be set.\r\n";
      return os::Exit{
          1, exception("CreateShortcut", 1, "The shortcut pathname must end with .lnk or .url.") +
                 fmt::format(fmt::runtime(noProperty), "TargetPath") +
                 fmt::format(fmt::runtime(noProperty), "WorkingDirectory") +
                 "You cannot call a method on a null-valued expression.\r\n"};
    }
    const fs::path path(s->Path);
    std::error_code ec;
    // Save does not create folders, so a missing parent is an error of that call, which takes no
    // arguments.
    if (!fs::is_directory(path.parent_path(), ec)) {
      return os::Exit{
          1, exception("Save", 0, fmt::format("Unable to save shortcut \"{}\".", s->Path))};
    }
    // Stored as plain text for ReadShortcut, not in the binary format of a real .lnk file.
    WriteFile(path, fmt::format("[Shortcut]\r\n{}{}\r\n{}{}\r\n", kTargetLine, s->Target,
                                kFolderLine, s->Folder));
    return os::Exit{0, ""};
  });
}

}  // namespace hushgate::fakewin
