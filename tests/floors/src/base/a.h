// Below a module it includes: a fault.
#pragma once
#include "base/b.h"
#include "service/api.h"
