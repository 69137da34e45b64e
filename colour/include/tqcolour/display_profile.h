// ICC display profiles, matrix/shaper, built from what was measured of a display, and 3D LUTs
// for video players that map a video space to the display through such a profile. Little CMS
// writes and reads the profiles; this takes numbers and gives bytes or text, and does no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tqcolour/calibration_curves.h"
#include "tqcolour/colour.h"

namespace tqcolour {

// What was measured through the calibration: X, Y, Z in cd/m^2.
struct ProfileMeasurements {
  Xyz black;
  std::array<Xyz, 3> primaries;  // red, green and blue at full drive
  std::vector<GreyStep> greys;   // in rising drive, from 0 (black) to 1 (white)
};

struct ProfileText {
  std::string description;
  std::string copyright;
  std::string manufacturer;
  std::string model;
};

enum class IccVersion { k2_4, k4_3 };

struct ProfileRequest {
  ProfileMeasurements measured;
  ProfileText text;
  IccVersion version = IccVersion::k2_4;
  std::optional<Curves> calibration;  // written as the vcgt tag
};

// The profile as the bytes of an ICC file, with its profile ID. The primaries, adapted to D50 by
// Bradford (with the chad tag), come from the primaries less the black; the tone curves, 1024
// entries each, from the greys, as the primaries split them. std::invalid_argument when the
// measurements make no display.
std::vector<uint8_t> buildDisplayProfile(const ProfileRequest& request);

// X, Y, Z in cd/m^2 that `profile` predicts for device R, G, B (0 to 1) on a display whose white
// is `white`: through the profile to D50 (relative colorimetric), then back to the white by
// Bradford, as the chad tag records it.
Xyz predictXyz(const std::vector<uint8_t>& profile, const Xyz& white, double r, double g, double b);

// The PCS's white: D50 as ICC profiles have it.
constexpr Xyz kPcsWhite{0.9642, 1.0, 0.8249};

// What a display profile says of itself.
struct DisplayProfileInfo {
  std::string description;  // empty when it has none
  std::string id;           // the profile ID, 32 hex digits
  bool idComputed = false;  // the header held none: computed here (MD5, as ICC.1 defines it)
  std::string kind;         // "matrix/shaper" or "LUT"
  std::string version;      // "2.4", "4.3"
  Xyz white;                // the display's white, Y 1: D50 through the inverse of chad, else wtpt
};

// The profile read and checked by Little CMS; std::invalid_argument saying why when it is not an
// ICC profile it can read, not a display (monitor) profile of RGB, or neither matrix/shaper nor
// a LUT it can read through from the device to the PCS (relative colorimetric).
DisplayProfileInfo readDisplayProfile(const std::vector<uint8_t>& profile);

// What the profile predicts for each device R, G, B (0 to 1): X, Y, Z of the PCS, D50 with the
// white's Y at 1, relative colorimetric. std::invalid_argument as readDisplayProfile says.
std::vector<Xyz> predictPcs(const std::vector<uint8_t>& profile,
                            const std::vector<std::array<double, 3>>& rgb);

// Video spaces a 3D LUT maps from: sRGB with its own curve, or Rec. 709 with BT.1886 over the
// display's black and white.
enum class VideoSpace { kSrgb, kRec709 };

// A .cube file (LUT_3D_SIZE `size`, red changing fastest) that takes RGB of `space` to the
// display's RGB through `profile`, relative colorimetric. blackLuminance and whiteLuminance are
// the display's, for BT.1886.
std::string cubeLut(const std::vector<uint8_t>& profile, VideoSpace space, int size,
                    double blackLuminance, double whiteLuminance, const std::string& title);

}  // namespace tqcolour
