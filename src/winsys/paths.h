// Where the program and its data live, the settings store made on them, and whether this
// process runs elevated.
//
// Plain values and stateless functions; safe to use from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "os/path.h"
#include "os/process.h"
#include "os/system.h"
#include "state/store.h"

namespace hushgate::winsys {

// The program's files. Copied by value wherever it is passed.
struct Paths {
  std::string InstallDir;    // program folder
  std::string DataDir;       // data folder
  std::string Exe;           // service program
  std::string UIExe;         // window program
  std::string StatePath;     // settings file
  std::string LogPath;       // service log
  std::string RescueScript;  // rescue script (in the program folder)
  std::string RescueJSON;    // rescue data (in the data folder)
  std::string GuardExe;      // guard copy of the service program (in the data folder)
  friend bool operator==(const Paths&, const Paths&) = default;
};

// InstallDir is %ProgramFiles%\Hushgate ("C:\Program Files" when unset), DataDir
// %ProgramData%\Hushgate ("C:\ProgramData" when unset); the rest lie in them.
[[nodiscard]] Paths DefaultPaths(os::Process& proc);

// The platform's path join and parts (os/path.h).
using os::FileName;
using os::JoinPath;
using os::ParentPath;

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

// The current process's token is elevated.
[[nodiscard]] bool IsAdmin(os::System& sys);

}  // namespace hushgate::winsys
