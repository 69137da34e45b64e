// CCMX files: a display-type correction kept as CGATS text by calibration tools, with the facts
// the tool reports about it.
#pragma once

#include <optional>
#include <string>

#include "readings/colour_names.h"

namespace cli {

// A display-type correction: the rows of a 3x3 matrix applied to the measured X, Y, Z column.
struct Ccmx {
  std::string file;
  std::string descriptor, instrument, display, technology, reference;  // empty when absent
  std::optional<bool> refreshDisplay;  // DISPLAY_TYPE_REFRESH: YES true, NO false
  tqcolour::Matrix3 matrix{};
};

// Reads a CCMX file (CGATS text). A file that cannot be used throws UsageError naming the line
// and the field, with the text as it stands (control characters escaped); so does a matrix that
// turns a D65 white into something that is no white.
Ccmx loadCcmx(const std::string& path);
// The same over the text of a file that `path` names.
Ccmx parseCcmx(const std::string& path, const std::string& text);

inline tqcolour::Xyz applyCcmx(const Ccmx& c, const tqcolour::Xyz& v) {
  return tqcolour::applyMatrix(c.matrix, v);
}

}  // namespace cli
