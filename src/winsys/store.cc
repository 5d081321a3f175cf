#include "winsys/store.h"

#include "os/errors.h"
#include "winsys/internal/vault.h"

namespace hushgate::winsys {
namespace {

// Far above any settings file the program writes; a larger one reads as cut off (and so as
// damaged), not as a reason to fill the memory.
constexpr std::size_t SettingsReadLimit = 16 << 20;

}  // namespace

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

}  // namespace hushgate::winsys
