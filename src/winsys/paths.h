// Where the program and its data live.
//
// Plain values and stateless functions; safe to use from any thread.
#pragma once

#include <string>
#include <string_view>

#include "os/path.h"
#include "os/process.h"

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

}  // namespace hushgate::winsys
