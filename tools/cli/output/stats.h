// Statistics of readings: for every numeric quantity, the count of readings that have it, mean,
// sample standard deviation, minimum and maximum.
#pragma once

#include <vector>

#include "output/report.h"

namespace cli {

// `readings` are flat (see flatten()); the settings of a reading (its number, length) and the
// simulated truth are left out.
Json summarize(const std::vector<Json>& readings);

}  // namespace cli
