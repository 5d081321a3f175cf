// Another module's internal header: a fault; its own: fine.
#include "ui/internal/y.h"
#include "winsys/internal/run.h"
#include "blocklist/list.h"
