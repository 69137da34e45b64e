// Statistics of readings, kept as they come: for every numeric quantity, the count of readings
// that have it, mean, sample standard deviation, minimum and maximum. Nothing of a reading is
// kept but these, so a session or --watch runs for hours in the same memory.
#pragma once

#include <string>
#include <vector>

#include "output/report.h"

namespace cli {

class RunningStatistics {
 public:
  // A flat reading (see flatten()). The quantities are those of the first reading, in its order;
  // the settings of a reading (its number, length) and the simulated truth are left out.
  void add(const Json& flat);
  size_t readings() const { return readings_; }
  Json summary() const;

 private:
  // Welford's running mean and sum of squared differences.
  struct Quantity {
    std::string key;
    size_t count = 0;
    double mean = 0.0, squares = 0.0, min = 0.0, max = 0.0;
  };
  std::vector<Quantity> quantities_;
  size_t readings_ = 0;
};

}  // namespace cli
