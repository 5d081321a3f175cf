// The settings store made on the program's paths: the signed settings file at
// Paths::StatePath, through the platform's files, with its copy in the registry vault.
//
// Thread safety as state::Store's; several stores, in one process or several, may share the
// file (see state::Store on how their updates meet).
#pragma once

#include <memory>

#include "os/system.h"
#include "state/store.h"
#include "winsys/paths.h"

namespace hushgate::winsys {

// The settings store on paths.StatePath with the registry vault. Owns the vault; the System
// must outlive it.
class SettingsStore {
 public:
  SettingsStore(const Paths& paths, os::System& sys);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  state::Store& Get() { return *store_; }
  state::Store* operator->() { return store_.get(); }

 private:
  std::unique_ptr<state::Vault> vault_;
  std::unique_ptr<state::Store> store_;
};

// The store every component outside the service core reads and writes settings through.
[[nodiscard]] std::unique_ptr<SettingsStore> NewStore(const Paths& paths, os::System& sys);

}  // namespace hushgate::winsys
