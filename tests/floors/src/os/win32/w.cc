// Inside os/ the platform may be named.
#include <windows.h>
#include "os/files.h"
