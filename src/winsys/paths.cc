#include "winsys/paths.h"

namespace hushgate::winsys {
namespace {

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

}  // namespace hushgate::winsys
