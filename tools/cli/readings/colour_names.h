// The colour library's names that the tool uses throughout, taken into its own namespace.
#pragma once

#include "tqcolour/cie1931.h"
#include "tqcolour/colour.h"

namespace cli {

using tqcolour::Chromaticity;
using tqcolour::ColourValues;
using tqcolour::Lab;
using tqcolour::Xyz;

}  // namespace cli
