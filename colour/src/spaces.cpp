/*
 * Keeps one fixed table of RGB colour spaces, each with its primaries, white point, display curve
 * and source, and finds an entry by its key. The lookup returns a pointer into the table itself,
 * so nothing is copied.
 */
#include "tqcolour/spaces.h"

namespace tqcolour {

const std::vector<RgbSpace>& rgbSpaces() {
  // Built on the first call and constant afterwards, so references and pointers to its entries
  // hold until static destruction at exit. Entries are filled by position: swapping two coordinate
  // pairs would still compile.
  static const std::vector<RgbSpace> spaces = {
      {"srgb",
       "sRGB",
       {0.64, 0.33},
       {0.30, 0.60},
       {0.15, 0.06},
       kD65Standard,
       Eotf::srgb(),
       "IEC 61966-2-1:1999, sRGB, clause 4 (primaries and D65 white, the two-part curve)"},
      {"rec709",
       "Rec. 709",
       {0.64, 0.33},
       {0.30, 0.60},
       {0.15, 0.06},
       kD65Standard,
       Eotf::bt1886(),
       "ITU-R BT.709-6 (2015), items 1.3 and 1.4; its display curve ITU-R BT.1886"},
      {"display-p3",
       "Display P3",
       {0.680, 0.320},
       {0.265, 0.690},
       {0.150, 0.060},
       kD65Standard,
       Eotf::srgb(),
       "SMPTE EG 432-1:2010 primaries with the D65 white and the sRGB curve, as the Display P3 "
       "colour space defines them"},
      {"dci-p3",
       "DCI-P3",
       {0.680, 0.320},
       {0.265, 0.690},
       {0.150, 0.060},
       kDciWhite,
       Eotf::power(2.6),
       "SMPTE RP 431-2:2011, reference projector: primaries, white, gamma 2.6"},
      {"rec2020",
       "Rec. 2020",
       {0.708, 0.292},
       {0.170, 0.797},
       {0.131, 0.046},
       kD65Standard,
       Eotf::bt1886(),
       "ITU-R BT.2020-2 (2015), table 3; its display curve ITU-R BT.1886"},
      {"adobe-rgb",
       "Adobe RGB (1998)",
       {0.64, 0.33},
       {0.21, 0.71},
       {0.15, 0.06},
       kD65Standard,
       Eotf::power(563.0 / 256.0),
       "Adobe RGB (1998) Color Image Encoding, version 2005-05, clause 4.3 (gamma 563/256)"},
  };
  return spaces;
}

// Matches the whole key, case included: "srgb" is found, while "sRGB" gives nullptr, so callers
// must test the result.
const RgbSpace* findSpace(const std::string& name) {
  for (const RgbSpace& s : rgbSpaces()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace tqcolour
