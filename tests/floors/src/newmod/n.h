// A folder without a floor: a fault.
#pragma once
