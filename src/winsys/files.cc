#include "winsys/internal/files.h"

#include <fmt/format.h>

#include "base/sha256.h"
#include "base/strings.h"
#include "os/errors.h"
#include "winsys/run.h"

namespace hushgate::winsys {

bool fileExists(os::Files& files, const std::string& path) {
  return files.Stat(path).has_value();
}

bool isNotExist(const base::Error& err) {
  return base::Is(err, os::ErrNotFound);
}

std::string sha256File(os::Files& files, const std::string& path) {
  auto bytes = files.Read(path);
  if (!bytes) {
    return {};
  }
  return base::SHA256Hex(*bytes);
}

base::Result<Same> sameFile(os::Files& files, const std::string& a, const std::string& b) {
  auto ia = files.Stat(a);
  if (!ia) {
    return std::unexpected(std::move(ia.error()));
  }
  auto ib = files.Stat(b);
  if (!ib) {
    if (base::Is(ib.error(), os::ErrNotFound)) {
      return Same::No;
    }
    return std::unexpected(std::move(ib.error()));
  }
  return ia->Volume == ib->Volume && ia->Index == ib->Index ? Same::Yes : Same::No;
}

base::Status copyFile(os::Files& files, const std::string& source, const std::string& target) {
  if (auto same = sameFile(files, source, target); same && *same == Same::Yes) {
    return {};
  }
  auto bytes = files.Read(source);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error()));
  }
  // Written beside the target and moved over it: a failed write (a full disk) leaves the
  // target as it was and no partial file.
  const std::string tmp = target + ".new";
  base::Status st = files.WriteSynced(tmp, *bytes);
  if (st) {
    st = files.Replace(tmp, target);
  }
  if (!st) {
    (void)files.Remove(tmp);
  }
  return st;
}

base::Status copyInto(os::Files& files, const std::string& source, const std::string& target) {
  if (base::Status made = files.MakeFolders(ParentPath(target)); !made) {
    return base::Fail(base::Wrap(std::move(made.error()), "create folder for " + target));
  }
  return copyFile(files, source, target);
}

// The four-iterator form also compares lengths, so lists of different size are unequal. Order
// matters.
bool sameList(std::span<const std::string> a, std::span<const std::string> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

base::Result<std::string> folderSDDL(os::System& sys, const std::string& dir) {
  Ran r = powershell(sys.Run, fmt::format("(Get-Acl -LiteralPath {}).Sddl", psq(dir)), ToolLimit);
  if (!r) {
    return base::Fail(std::move(r.Status.error()));
  }
  return std::string(base::TrimSpace(r.Output));
}

bool closedSDDL(std::string_view sddl, bool program) {
  const auto d = sddl.find("D:");
  if (d == std::string_view::npos) {
    return false;
  }
  std::string_view rest = sddl.substr(d + 2);
  const auto open = rest.find('(');
  if (rest.substr(0, open).find('P') == std::string_view::npos) {
    return false;  // entries inherited from the parent folder
  }
  bool any = false;
  while (open != std::string_view::npos && !rest.empty()) {
    const auto from = rest.find('(');
    if (from == std::string_view::npos) {
      break;
    }
    const auto to = rest.find(')', from);
    if (to == std::string_view::npos) {
      return false;
    }
    // type;flags;rights;object;inherited object;trustee
    const std::vector<std::string> f = base::Split(rest.substr(from + 1, to - from - 1), ';');
    rest.remove_prefix(to + 1);
    if (f.size() != 6 || f[0] != "A") {
      return false;
    }
    const bool readRun = f[2] == "0x1200a9" || f[2] == "FRFX";
    if (f[5] != "SY" && !(program && readRun && (f[5] == "BA" || f[5] == "BU"))) {
      return false;
    }
    any = true;
  }
  return any;
}

bool filesLockedDown(os::System& sys, const Paths& paths) {
  for (const auto& [dir, program] :
       {std::pair{paths.InstallDir, true}, std::pair{paths.DataDir, false}}) {
    auto sddl = folderSDDL(sys, dir);
    if (!sddl || !closedSDDL(*sddl, program)) {
      return false;
    }
  }
  return true;
}

base::Status lockDownFiles(os::System& sys, const Paths& paths, bool dev) {
  for (const std::string& dir : {paths.InstallDir, paths.DataDir}) {
    if (fileExists(sys.FS, dir)) {
      const std::string args[] = {dir, "/reset", "/t", "/c", "/q"};
      (void)run(sys.Run, IcaclsExe, args, ToolLimit);
    }
  }
  std::vector<std::string> data = {paths.DataDir, "/inheritance:r", "/grant:r",
                                   "*S-1-5-18:(OI)(CI)F"};
  if (dev) {
    data.insert(data.end(), {"/grant:r", "*S-1-5-32-544:(OI)(CI)F"});
  }
  if (Ran r = run(sys.Run, IcaclsExe, data, ToolLimit); !r) {
    return std::move(r.Status);
  }
  const std::string program[] = {
      paths.InstallDir, "/inheritance:r",
      "/grant:r",       "*S-1-5-18:(OI)(CI)F",
      "/grant:r",       "*S-1-5-32-545:(OI)(CI)RX",
      "/grant:r",       dev ? "*S-1-5-32-544:(OI)(CI)F" : "*S-1-5-32-544:(OI)(CI)RX"};
  return std::move(run(sys.Run, IcaclsExe, program, ToolLimit).Status);
}

}  // namespace hushgate::winsys
