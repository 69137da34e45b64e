// Readings out as CGATS, the exchange format of colour measurement: per patch the device R, G, B
// (in %, 0 to 100) and X, Y, Z in cd/m^2, and the same read back for a reference instrument's
// readings.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "readings/colour_names.h"
#include "workflow/run_file.h"

namespace cli {

// Every patch of the analysis (analyseRun()), in the run's order.
std::string cgatsOf(const Json& analysis);

struct CgatsReading {
  std::array<double, 3> rgb{};  // %, 0 to 100
  Xyz xyz;
};

// The data of a CGATS file with the fields RGB_R, RGB_G, RGB_B, XYZ_X, XYZ_Y and XYZ_Z (others
// are skipped). Throws UsageError naming the line and field of what cannot be read.
std::vector<CgatsReading> parseCgatsReadings(const std::string& text, const std::string& path);

}  // namespace cli
