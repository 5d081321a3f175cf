// The decision of the guard copy (see winsys/guard.h). Pure; safe from any thread.
#pragma once

#include <string_view>

#include "winsys/guard.h"

namespace hushgate::winsys {

enum class guardAction {
  guardNothing = 0,
  guardRecord = 1,    // no hash recorded yet; the program file can be read
  guardMakeCopy = 2,  // the program file has the wanted hash, the guard copy not
  guardRestore = 3,   // the guard copy has the wanted hash, the program file not
};

// What to do given the hash of the program file, of the guard copy (each "" when the file
// cannot be read) and the recorded one ("" when none).
[[nodiscard]] guardAction guardPlan(std::string_view exeHash, std::string_view guardHash,
                                    std::string_view want);

}  // namespace hushgate::winsys
