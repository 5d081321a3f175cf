#include "winsys/paths.h"

#include "os/errors.h"
#include "winsys/internal/vault.h"

namespace hushgate::winsys {
namespace {

// Far above any settings file the program writes; a larger one reads as cut off (and so as
// damaged), not as a reason to fill the memory.
constexpr std::size_t SettingsReadLimit = 16 << 20;

constexpr std::string_view kProduct = "Hushgate";

}  // namespace

Paths DefaultPaths(os::Process& proc) {
  const auto envOr = [&proc](std::string_view name, std::string_view fallback) {
    std::string v = proc.Env(name);
    return v.empty() ? std::string(fallback) : v;
  };
  Paths p;
  p.InstallDir = JoinPath(envOr("ProgramFiles", "C:\\Program Files"), {kProduct});
  p.DataDir = JoinPath(envOr("ProgramData", "C:\\ProgramData"), {kProduct});
  p.Exe = JoinPath(p.InstallDir, {"HushgateService.exe"});
  p.UIExe = JoinPath(p.InstallDir, {"Hushgate.exe"});
  p.StatePath = JoinPath(p.DataDir, {"state.json"});
  p.LogPath = JoinPath(p.DataDir, {"hushgate.log"});
  p.RescueScript = JoinPath(p.InstallDir, {"rescue.ps1"});
  p.RescueJSON = JoinPath(p.DataDir, {"rescue.json"});
  p.GuardExe = JoinPath(p.DataDir, {"guard", "HushgateGuard.exe"});
  return p;
}

SettingsStore::SettingsStore(const Paths& paths, os::System& sys)
    : vault_(std::make_unique<regVault>(sys.Reg)) {
  os::Files& fs = sys.FS;
  state::StoreOptions opts;
  opts.Vault = vault_.get();
  opts.Disk.WriteSynced = [&fs](const std::string& path, std::string_view bytes) {
    return fs.WriteSynced(path, bytes);
  };
  opts.Disk.Replace = [&fs](const std::string& from, const std::string& to) {
    return fs.Replace(from, to);
  };
  opts.Disk.Read = [&fs](const std::string& path) -> base::Result<std::optional<std::string>> {
    auto bytes = fs.Read(path, SettingsReadLimit);
    if (!bytes) {
      if (base::Is(bytes.error(), os::ErrNotFound)) {
        return std::nullopt;
      }
      return std::unexpected(std::move(bytes.error()));
    }
    return std::optional<std::string>(std::move(*bytes));
  };
  // The installer and the service update the same file: see state::Store.
  opts.Disk.Lock = [&fs](const std::string& path, base::Duration wait) {
    return fs.Lock(path, wait);
  };
  opts.Now = sys.Now;
  store_ = std::make_unique<state::Store>(paths.StatePath, std::move(opts));
}

SettingsStore::~SettingsStore() = default;

std::unique_ptr<SettingsStore> NewStore(const Paths& paths, os::System& sys) {
  return std::make_unique<SettingsStore>(paths, sys);
}

bool IsAdmin(os::System& sys) {
  return sys.Proc.Elevated();
}

}  // namespace hushgate::winsys
