#include "ui/elevate.h"

#include <sodium.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/strings.h"
#include "os/command_line.h"
#include "winsys/paths.h"
#include "winsys/run.h"

namespace hushgate::ui {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

}  // namespace

std::string ElevationScript(std::string_view exe, std::span<const ElevatedArg> args) {
  std::string list;
  for (const ElevatedArg& a : args) {
    if (!list.empty()) {
      list += ",";
    }
    list += winsys::psq(a.Path ? os::QuoteArg(a.Text, {.Always = true}) : a.Text);
  }
  return fmt::format(
      "try {{ Start-Process -FilePath {} -ArgumentList {} -Verb RunAs -WindowStyle Hidden "
      "-Wait -ErrorAction Stop }} catch {{ exit 3 }}",
      winsys::psq(exe), list.empty() ? "@()" : list);
}

void RunElevated(os::System& sys, std::string_view exe, std::span<const ElevatedArg> args) {
  (void)winsys::powershell(sys.Run, ElevationScript(exe, args), ElevatedLimit);
}

base::Result<std::string> ReadBounded(os::Files& files, const std::string& path, std::size_t max) {
  return files.Read(path, max + 1);
}

base::Status ResultOutcome(const base::Result<std::string>& content, const base::Error& cancelled) {
  if (!content) {
    return base::Fail(cancelled);
  }
  if (content->size() > MaxResultFile) {
    return base::Fail(ErrResultTooLarge);
  }
  const std::string text = trimmed(*content);
  if (text == "OK") {
    return {};
  }
  return base::Fail(base::Error(text));
}

base::Result<std::string> MakeWorkFolder(os::Files& files, const std::string& parent) {
  if (sodium_init() < 0) {
    return base::Fail(base::Error("no random source"));
  }
  for (int i = 0; i < 8; ++i) {
    unsigned char raw[8];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    const std::string dir = winsys::JoinPath(parent, {std::string("hushgate-setup") + hex});
    if (files.Stat(dir)) {
      continue;  // taken
    }
    if (base::Status st = files.MakeFolders(dir); !st) {
      return base::Fail(st.error());
    }
    return dir;
  }
  return base::Fail(base::Errorf("create folder in {}: every name taken", parent));
}

base::Status writeOwnerOnly(os::Files& files, const std::string& path, std::string_view text) {
  auto w = files.Create(path);
  if (!w) {
    return base::Fail(w.error());
  }
  // Closed to others before the secret goes in (POSIX; on Windows the user's temporary
  // folder already keeps other users out, and the mode only touches the read-only flag).
  std::error_code ec;
  const std::u8string u8(path.begin(), path.end());
  fs::permissions(fs::path(u8), fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace, ec);
  if (ec) {
    return base::Fail(base::Errorf("set the permissions of {}: {}", path, ec.message()));
  }
  if (base::Status st = (*w)->Write(text); !st) {
    return st;
  }
  return (*w)->Close();
}

std::string UnpinScript(std::string_view uiExe, std::string_view folder) {
  return fmt::format(
      "$exe = {}; $dir = {}; "
      "if ($dir -eq '') {{ $dir = Join-Path $env:APPDATA 'Microsoft\\Internet Explorer\\Quick "
      "Launch\\User Pinned\\TaskBar' }}; "
      "if (-not (Test-Path -LiteralPath $dir)) {{ exit 0 }}; "
      "$sh = New-Object -ComObject WScript.Shell; $app = New-Object -ComObject "
      "Shell.Application; "
      "foreach ($f in @(Get-ChildItem -LiteralPath $dir -Filter '*.lnk' -ErrorAction "
      "SilentlyContinue)) {{ "
      "try {{ if ($sh.CreateShortcut($f.FullName).TargetPath -ne $exe) {{ continue }} }} catch "
      "{{ continue }}; "
      "$done = $false; "
      "try {{ $verb = $app.Namespace($dir).ParseName($f.Name).Verbs() | Where-Object {{ "
      "$_.Name.Replace('&', '') -eq 'Unpin from taskbar' }} | Select-Object -First 1; "
      "if ($verb) {{ $verb.DoIt(); Start-Sleep -Milliseconds 700; $done = -not (Test-Path "
      "-LiteralPath $f.FullName) }} }} catch {{ }}; "
      "if (-not $done) {{ Remove-Item -LiteralPath $f.FullName -Force -ErrorAction "
      "SilentlyContinue }} }}",
      winsys::psq(uiExe), winsys::psq(folder));
}

namespace {

// Whether cmd.exe takes `s` inside double quotes as it is.
bool cmdQuotable(std::string_view s) {
  return !s.empty() && s.find_first_of("\"%\r\n") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> ForgetCommand(std::string_view uiExe, std::string_view roaming,
                                         std::string_view local) {
  if (!cmdQuotable(uiExe) || !cmdQuotable(roaming) || !cmdQuotable(local)) {
    return std::nullopt;
  }
  const std::string view = winsys::JoinPath(roaming, {"Hushgate.exe"});
  return fmt::format(
      "cmd.exe /d /q /c for /l %i in (1,1,150) do @((if not exist \"{0}\" "
      "(rmdir /s /q \"{1}\" & rmdir /s /q \"{2}\" & rmdir /s /q \"{3}\" & rmdir /s /q \"{4}\" & "
      "if not exist \"{3}\" exit)) >nul 2>&1 & ping -n 3 127.0.0.1 >nul)",
      uiExe, winsys::JoinPath(roaming, {"Hushgate"}), winsys::JoinPath(roaming, {"Durudaz"}), view,
      winsys::JoinPath(local, {"Hushgate"}));
}

void RemoveFolder(os::Files& files, const std::string& path) {
  (void)files.RemoveAll(path);
}

}  // namespace hushgate::ui
