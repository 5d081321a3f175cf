// Fixed errors of the platform boundary. Each implementation maps the system's failures to the
// most specific one and wraps it with the operation, the object, and the system's code and
// text.
#pragma once

#include "base/error.h"

namespace hushgate::os {

inline constexpr base::Fixed ErrNotFound{"not found"};
inline constexpr base::Fixed ErrAccessDenied{"access denied"};
// The target of a rename (or a folder to be made as a file) is already there.
inline constexpr base::Fixed ErrExists{"already exists"};
// Another process holds the object open in a way that forbids the operation.
inline constexpr base::Fixed ErrInUse{"in use by another process"};
// The facility exists only on Windows ("... runs on Windows only").
inline constexpr base::Fixed ErrUnavailable{"runs on Windows only"};
// A started program ran past its time limit and was ended, with every process it started.
inline constexpr base::Fixed ErrTimedOut{"ran past its time limit"};
// Any other failure of the system call.
inline constexpr base::Fixed ErrSystem{"system call failed"};

}  // namespace hushgate::os
