#include "winsys/guard.h"

#include "winsys/enforce.h"
#include "winsys/internal/files.h"
#include "winsys/internal/guard.h"
#include "winsys/store.h"

namespace hushgate::winsys {

// An unreadable file has an empty hash, which never equals a recorded one, so it is handled like a
// changed file.
guardAction guardPlan(std::string_view exeHash, std::string_view guardHash, std::string_view want) {
  if (want.empty()) {
    return exeHash.empty() ? guardAction::guardNothing : guardAction::guardRecord;
  }
  const bool exeOK = exeHash == want;
  const bool guardOK = guardHash == want;
  if (exeOK && !guardOK) {
    return guardAction::guardMakeCopy;
  }
  if (guardOK && !exeOK) {
    return guardAction::guardRestore;
  }
  return guardAction::guardNothing;  // both right, or neither: nothing to copy from
}

base::Result<std::string> EnsureGuard(os::System& sys, const Paths& p, state::Settings& s) {
  const std::string exeHash = sha256File(sys.FS, p.Exe);
  switch (guardPlan(exeHash, sha256File(sys.FS, p.GuardExe), s.ExeHash)) {
    case guardAction::guardRecord:
      s.ExeHash = exeHash;
      if (base::Status st = copyInto(sys.FS, p.Exe, p.GuardExe); !st) {
        return base::Fail(std::move(st.error()));
      }
      return std::string();
    case guardAction::guardMakeCopy:
      // During a program update the program file may rightly differ for a while.
      if (s.Update) {
        return std::string();
      }
      if (base::Status st = copyInto(sys.FS, p.Exe, p.GuardExe); !st) {
        return base::Fail(std::move(st.error()));
      }
      return std::string(TamperGuardCopy);
    case guardAction::guardRestore:
      if (base::Status st = copyInto(sys.FS, p.GuardExe, p.Exe); !st) {
        return base::Fail(std::move(st.error()));
      }
      return std::string(TamperProgramFile);
    case guardAction::guardNothing:
    default:
      return std::string();
  }
}

bool RestoreProgram(os::System& sys, const Paths& p) {
  auto store = NewStore(p, sys);
  auto s = (*store)->Load();
  if (!s || !s->Installed || s->ExeHash.empty()) {
    return false;
  }
  if (guardPlan(sha256File(sys.FS, p.Exe), sha256File(sys.FS, p.GuardExe), s->ExeHash) !=
      guardAction::guardRestore) {
    return false;
  }
  return copyInto(sys.FS, p.GuardExe, p.Exe).has_value();
}

}  // namespace hushgate::winsys
