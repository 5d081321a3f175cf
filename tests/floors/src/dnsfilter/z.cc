// The platform named outside os/: faults.
#ifdef _WIN32
#endif
#include "os/windows.h"
