// Display profiles through Little CMS: cmsCreateRGBProfile adapts the primaries to D50 by
// Bradford and writes the chad tag; the tone curves are found here in the display's own linear
// space, where the matrix of the adapted-back primaries splits each grey into its three channels.
#include "tqcolour/display_profile.h"

#include <lcms2.h>
#include <lcms2_plugin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "tqcolour/matrices.h"

namespace tqcolour {
namespace {

// Closes a profile when its Profile goes out of scope, so a function that throws half way still
// releases it. unique_ptr does not call the deleter on null, so the result of a failed open or
// create can be held first and tested afterwards.
struct ProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

// The same for tone curves. Arrays of raw pointers handed to Little CMS borrow from these owners,
// which have to outlive the call.
struct CurveFree {
  void operator()(cmsToneCurve* c) const { cmsFreeToneCurve(c); }
};
using ToneCurve = std::unique_ptr<cmsToneCurve, CurveFree>;

// Takes the black reading out of a primary's, channel by channel; the result can be negative when
// the two readings are close, which xyYOf then refuses.
Xyz minus(const Xyz& a, const Xyz& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}

cmsCIExyY xyYOf(const Xyz& v, double luminance) {
  double sum = v.x + v.y + v.z;
  // Written as negated comparisons so that NaN is refused along with zero and negative light.
  if (!(sum > 0.0) || !(v.y > 0.0))
    throw std::invalid_argument("a primary or the white has no light");
  return {v.x / sum, v.y / sum, luminance};
}

// Each channel's linear value at every grey, relative to the white, rising, from 0 to 1.
std::array<std::vector<float>, 3> toneTables(const ProfileMeasurements& m, const Matrix3& toRgb,
                                             double whiteLuminance) {
  std::vector<double> drive;
  std::array<std::vector<double>, 3> linear;
  // The greys must come in rising order of drive, since the search below treats drive as a sorted
  // list.
  for (const GreyStep& g : m.greys) {
    // toRgb is the inverse of a matrix that gives the white Y = 1, so the readings in absolute
    // luminance are brought to that scale first.
    Xyz relative{g.xyz.x / whiteLuminance, g.xyz.y / whiteLuminance, g.xyz.z / whiteLuminance};
    Xyz rgb = applyMatrix(toRgb, relative);
    drive.push_back(g.drive);
    linear[0].push_back(rgb.x);
    linear[1].push_back(rgb.y);
    linear[2].push_back(rgb.z);
  }
  std::array<std::vector<float>, 3> tables;
  for (int c = 0; c < 3; ++c) {
    tables[c].resize(kCurveEntries);
    float last = 0.0f;
    for (int e = 0; e < kCurveEntries; ++e) {
      double v = e / double(kCurveEntries - 1);
      // j is the first grey driven above v, so v lies between greys j - 1 and j. With greys at 0,
      // 0.5 and 1 and v = 0.75, j is 2 and t is (0.75 - 0.5) / 0.5 = 0.5.
      size_t j = std::upper_bound(drive.begin(), drive.end(), v) - drive.begin();
      // Keeps both neighbours inside the list when v lies below the first drive or at or above the
      // last.
      j = std::clamp<size_t>(j, 1, drive.size() - 1);
      double t = (v - drive[j - 1]) / (drive[j] - drive[j - 1]);
      // With t clamped, an entry outside the measured drives takes the value of the end grey
      // instead of an extrapolated one.
      double value = linear[c][j - 1] + std::clamp(t, 0.0, 1.0) * (linear[c][j] - linear[c][j - 1]);
      // The running maximum keeps the curve from falling where readings are noisy: values of 0.30
      // then 0.29 become 0.30 and 0.30. A curve that never falls can be inverted when the profile
      // is used towards the display.
      last = std::max(last, static_cast<float>(std::clamp(value, 0.0, 1.0)));
      tables[c][e] = last;
    }
    // Full drive has to give exactly the white, whatever rounding or a small mismatch of the
    // matrix left in the last value. The entries before it are at most 1, so the curve still
    // rises.
    tables[c].back() = 1.0f;
  }
  return tables;
}

// An empty text writes nothing, so whatever the profile already holds under that tag stays as it
// is.
void writeText(cmsHPROFILE h, cmsTagSignature tag, const std::string& text) {
  if (text.empty()) return;
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(mlu, "en", "US", text.c_str());
  cmsWriteTag(h, tag, mlu);
  cmsMLUfree(mlu);
}

// Stores the three calibration curves as the vcgt tag, which calibration loaders read to load the
// video card. It does not enter the colour transform, so the tone curves must describe the display
// as measured with this calibration loaded.
void writeCalibration(cmsHPROFILE h, const Curves& curves) {
  std::array<ToneCurve, 3> owned;
  cmsToneCurve* vcgt[3];
  for (int c = 0; c < 3; ++c) {
    std::vector<float> table(curves.channel[c].begin(), curves.channel[c].end());
    owned[c].reset(cmsBuildTabulatedToneCurveFloat(nullptr, table.size(), table.data()));
    vcgt[c] = owned[c].get();
  }
  cmsWriteTag(h, cmsSigVcgtTag, vcgt);
}

std::vector<uint8_t> bytesOf(cmsHPROFILE h) {
  cmsUInt32Number size = 0;
  // The ID is computed into the header before saving, so that the saved bytes carry it. Saving to
  // a null buffer only reports the size, which the second call then fills.
  if (!cmsMD5computeID(h) || !cmsSaveProfileToMem(h, nullptr, &size)) {
    throw std::runtime_error("Little CMS could not write the profile");
  }
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(h, bytes.data(), &size);
  return bytes;
}

// BT.1886 over the display's black and white, relative to the white.
ToneCurve bt1886(double black, double white) {
  // A slightly negative black reading counts as zero, since a fractional power of a negative
  // number is NaN.
  double lw = std::pow(white, 1 / 2.4), lb = std::pow(std::max(black, 0.0), 1 / 2.4);
  std::vector<float> table(kCurveEntries);
  for (int e = 0; e < kCurveEntries; ++e) {
    double v = e / double(kCurveEntries - 1);
    // The first entry comes to black / white and the last to 1: with a black of 0.1 and a white of
    // 100 the curve runs from 0.001 to 1.
    table[e] = static_cast<float>(std::pow((lw - lb) * v + lb, 2.4) / white);
  }
  return ToneCurve(cmsBuildTabulatedToneCurveFloat(nullptr, table.size(), table.data()));
}

// The source side of cubeLut(). The luminances shape only the BT.1886 curve; for sRGB they are
// ignored. One curve serves all three channels.
Profile videoProfile(VideoSpace space, double black, double white) {
  if (space == VideoSpace::kSrgb) return Profile(cmsCreate_sRGBProfile());
  cmsCIExyY d65{0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE rec709{{0.640, 0.330, 1.0}, {0.300, 0.600, 1.0}, {0.150, 0.060, 1.0}};
  ToneCurve curve = bt1886(black, white);
  cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
  return Profile(cmsCreateRGBProfile(&d65, &rec709, curves));
}

// The transform from the device to the PCS's X, Y, Z, relative colorimetric.
cmsHTRANSFORM toPcs(cmsHPROFILE display) {
  Profile xyz(cmsCreateXYZProfile());
  // The transform stays usable after xyz is closed on return. The caller owns it and must pass it
  // to cmsDeleteTransform.
  cmsHTRANSFORM t = cmsCreateTransform(display, TYPE_RGB_DBL, xyz.get(), TYPE_XYZ_DBL,
                                       INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
  if (t == nullptr) {
    throw std::invalid_argument("Little CMS cannot read through it from the display to the PCS");
  }
  return t;
}

// A signature's four characters, as the ICC header shows them.
std::string signatureText(cmsUInt32Number signature) {
  std::string text;
  // The most significant byte comes first, so 0x70727472 reads "prtr". Bytes outside printable
  // ASCII become '?' to keep the error message readable.
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((signature >> shift) & 0xFF);
    text += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return text;
}

// The profile ID as ICC.1 defines it: the MD5 of the file with its header's profile flags,
// rendering intent and profile ID taken as zeros.
cmsProfileID profileIdOf(std::vector<uint8_t> bytes) {
  // Each pair is an offset and a length in the header. bytes is a copy, so the caller's profile
  // keeps its fields; it must be at least 100 bytes long, which holds for a profile that
  // openDisplay() has accepted.
  for (auto [at, size] : {std::pair{44, 4}, std::pair{64, 4}, std::pair{84, 16}}) {
    std::fill_n(bytes.begin() + at, size, 0);
  }
  cmsHANDLE md5 = cmsMD5alloc(nullptr);
  if (md5 == nullptr) throw std::runtime_error("Little CMS could not compute the profile ID");
  cmsMD5add(md5, bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
  cmsProfileID id;
  // Finishing also frees the handle, so there is no separate release.
  cmsMD5finish(&id, md5);
  return id;
}

// Whether Little CMS reads the profile from the device to the PCS, relative colorimetric, through
// a LUT: the float tag, the relative one, else the perceptual one; it takes them before the
// matrix and shaper.
bool hasLut(cmsHPROFILE h) {
  return cmsIsTag(h, cmsSigDToB1Tag) || cmsIsTag(h, cmsSigAToB1Tag) || cmsIsTag(h, cmsSigAToB0Tag);
}

// The profile, when it is an RGB display profile that Little CMS can read from the device to the
// PCS; std::invalid_argument saying why not.
Profile openDisplay(const std::vector<uint8_t>& bytes) {
  // An empty vector may have a null data pointer, so it skips the library and takes the same error
  // as unreadable bytes.
  Profile profile(bytes.empty() ? nullptr : cmsOpenProfileFromMem(bytes.data(), bytes.size()));
  if (!profile) throw std::invalid_argument("not an ICC profile that Little CMS can read");
  cmsHPROFILE h = profile.get();
  if (cmsGetDeviceClass(h) != cmsSigDisplayClass) {
    throw std::invalid_argument("not a display profile (its class is " +
                                signatureText(cmsGetDeviceClass(h)) + ", not mntr)");
  }
  if (cmsGetColorSpace(h) != cmsSigRgbData) {
    throw std::invalid_argument("not a profile of an RGB display (its colour space is " +
                                signatureText(cmsGetColorSpace(h)) + ")");
  }
  // Checked last, once the class and colour space are known to fit. Both readDisplayProfile() and
  // predictPcs() come through here, so they refuse the same profiles with the same words.
  if (!cmsIsMatrixShaper(h) && !hasLut(h)) {
    throw std::invalid_argument(
        "neither matrix/shaper nor a LUT from the display to the PCS that Little CMS can use");
  }
  return profile;
}

// The display's white, Y 1: D50 taken back through the chromatic adaptation the chad tag
// records, else the media white point, else D50.
Xyz whiteOf(cmsHPROFILE h) {
  const cmsCIEXYZ* d50 = cmsD50_XYZ();
  // chad is an s15Fixed16 array: Little CMS gives its nine numbers, row by row.
  const auto* chad =
      static_cast<const cmsFloat64Number*>(cmsReadTag(h, cmsSigChromaticAdaptationTag));
  // The tag holds the matrix from the display's white to D50, so its inverse applied to D50 gives
  // the white back. A singular matrix or a white without light falls through to the media white
  // point. The pointers from cmsReadTag belong to the profile and must not be freed.
  if (chad != nullptr) {
    Matrix3 m;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] = chad[3 * r + c];
    }
    if (std::optional<Matrix3> back = inverse(m)) {
      Xyz w = applyMatrix(*back, {d50->X, d50->Y, d50->Z});
      if (w.y > 0.0) return {w.x / w.y, 1.0, w.z / w.y};
    }
  }
  const auto* wtpt = static_cast<const cmsCIEXYZ*>(cmsReadTag(h, cmsSigMediaWhitePointTag));
  if (wtpt != nullptr && wtpt->Y > 0.0) return {wtpt->X / wtpt->Y, 1.0, wtpt->Z / wtpt->Y};
  return {d50->X, d50->Y, d50->Z};
}

}  // namespace

std::vector<uint8_t> buildDisplayProfile(const ProfileRequest& request) {
  const ProfileMeasurements& m = request.measured;
  if (m.greys.size() < 2) throw std::invalid_argument("at least two greys are needed");
  // The last grey is taken as the white, so the list must end with full drive.
  const Xyz& white = m.greys.back().xyz;
  std::array<cmsCIExyY, 3> primaries;
  // Every reading of a primary includes the light the display leaks at black, which would pull its
  // chromaticity towards that of the black, so it is subtracted first.
  for (int c = 0; c < 3; ++c) primaries[c] = xyYOf(minus(m.primaries[c], m.black), 1.0);
  cmsCIExyY whitePoint = xyYOf(white, 1.0);
  std::optional<Matrix3> toXyz =
      rgbToXyz({primaries[0].x, primaries[0].y}, {primaries[1].x, primaries[1].y},
               {primaries[2].x, primaries[2].y}, {whitePoint.x, whitePoint.y});
  // Fails when a chromaticity has y at or below zero, when the primaries lie on a line, or when
  // the white falls outside their triangle.
  std::optional<Matrix3> toRgb = toXyz ? inverse(*toXyz) : std::nullopt;
  if (!toRgb) throw std::invalid_argument("the primaries do not span a gamut around the white");
  std::array<std::vector<float>, 3> tables = toneTables(m, *toRgb, white.y);

  std::array<ToneCurve, 3> owned;
  cmsToneCurve* trc[3];
  for (int c = 0; c < 3; ++c) {
    owned[c].reset(cmsBuildTabulatedToneCurveFloat(nullptr, kCurveEntries, tables[c].data()));
    trc[c] = owned[c].get();
  }
  cmsCIExyYTRIPLE triple{primaries[0], primaries[1], primaries[2]};
  Profile profile(cmsCreateRGBProfile(&whitePoint, &triple, trc));
  if (!profile) throw std::runtime_error("Little CMS could not make the profile");
  cmsHPROFILE h = profile.get();
  // The version is set before the texts because Little CMS chooses the type of a tag by the
  // profile's version when the tag is written, and versions 2 and 4 store a description
  // differently.
  cmsSetProfileVersion(h, request.version == IccVersion::k4_3 ? 4.3 : 2.4);
  writeText(h, cmsSigProfileDescriptionTag, request.text.description);
  writeText(h, cmsSigCopyrightTag, request.text.copyright);
  writeText(h, cmsSigDeviceMfgDescTag, request.text.manufacturer);
  writeText(h, cmsSigDeviceModelDescTag, request.text.model);
  // The one place where the absolute level of the white is kept; the matrix and the curves are
  // relative to it.
  cmsCIEXYZ luminance{white.x, white.y, white.z};
  cmsWriteTag(h, cmsSigLuminanceTag, &luminance);
  if (request.calibration) writeCalibration(h, *request.calibration);
  return bytesOf(h);
}

// Runs the colour through the profile to D50, adapts it to the chromaticity of the given white and
// scales it to that white's luminance, so D50 itself comes back as white. white.y must be above
// zero. The profile is opened anew on each call; for many colours, predictPcs() opens it once.
Xyz predictXyz(const std::vector<uint8_t>& profile, const Xyz& white, double r, double g,
               double b) {
  Xyz d50 = predictPcs(profile, {{r, g, b}}).front();
  cmsCIEXYZ w{white.x / white.y, 1.0, white.z / white.y}, adapted, pcs{d50.x, d50.y, d50.z};
  cmsAdaptToIlluminant(&adapted, cmsD50_XYZ(), &w, &pcs);
  return {adapted.X * white.y, adapted.Y * white.y, adapted.Z * white.y};
}

DisplayProfileInfo readDisplayProfile(const std::vector<uint8_t>& bytes) {
  Profile profile = openDisplay(bytes);
  cmsHPROFILE h = profile.get();
  DisplayProfileInfo info;
  char text[512] = "";
  if (cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", text, sizeof text) > 0) {
    info.description = text;
  }
  cmsProfileID id;
  cmsGetHeaderProfileID(h, id.ID8);
  // An ID of all zeros means the profile carries none, so it is computed from the bytes and
  // idComputed tells the two cases apart.
  if (std::all_of(id.ID8, id.ID8 + 16, [](cmsUInt8Number b) { return b == 0; })) {
    id = profileIdOf(bytes);
    info.idComputed = true;
  }
  for (cmsUInt8Number b : id.ID8) {
    char hex[3];
    // Two digits with a leading zero, so byte 10 gives "0a" and the ID always has 32 characters.
    std::snprintf(hex, sizeof hex, "%02x", b);
    info.id += hex;
  }
  info.kind = hasLut(h) ? "LUT" : "matrix/shaper";
  double version = cmsGetProfileVersion(h);
  std::snprintf(text, sizeof text, "%.1f", version);
  info.version = text;
  info.white = whiteOf(h);
  // Built only for its check: toPcs() throws when no transform can be made, so a profile described
  // here is one that predictPcs() can use.
  cmsDeleteTransform(toPcs(h));
  return info;
}

// One transform serves the whole list, and the results keep its order; an empty list gives an
// empty result. The values are relative to D50, with Y near 1 for the white.
std::vector<Xyz> predictPcs(const std::vector<uint8_t>& bytes,
                            const std::vector<std::array<double, 3>>& rgb) {
  Profile display = openDisplay(bytes);
  cmsHTRANSFORM t = toPcs(display.get());
  std::vector<Xyz> out;
  for (const std::array<double, 3>& v : rgb) {
    cmsCIEXYZ pcs;
    cmsDoTransform(t, v.data(), &pcs, 1);
    out.push_back({pcs.X, pcs.Y, pcs.Z});
  }
  cmsDeleteTransform(t);
  return out;
}

std::string cubeLut(const std::vector<uint8_t>& profile, VideoSpace space, int size,
                    double blackLuminance, double whiteLuminance, const std::string& title) {
  // The lower bound also keeps the divisor size - 1 above zero.
  if (size < 2 || size > 129) throw std::invalid_argument("a LUT has 2 to 129 points a side");
  Profile display(cmsOpenProfileFromMem(profile.data(), profile.size()));
  Profile video = videoProfile(space, blackLuminance, whiteLuminance);
  if (!display || !video) throw std::invalid_argument("the profile cannot be read");
  // From the video space to the display, white to white: the table holds the drive the display
  // needs to show each video colour.
  cmsHTRANSFORM t = cmsCreateTransform(video.get(), TYPE_RGB_DBL, display.get(), TYPE_RGB_DBL,
                                       INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
  if (t == nullptr) throw std::runtime_error("Little CMS could not map the video space");
  std::string name;
  // A quote would end the title early and a control character could break the line, so each
  // becomes a space.
  for (char c : title) name += c == '"' || static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  std::string text = "TITLE \"" + name + "\"\nLUT_3D_SIZE " + std::to_string(size) + "\n";
  text += "DOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n";
  char line[96];
  // A .cube file lists red fastest and blue slowest, so the loops cannot be swapped. With 33
  // points a side, the entry for r, g, b is number r + 33 g + 1089 b, counted from 0.
  for (int b = 0; b < size; ++b) {
    for (int g = 0; g < size; ++g) {
      for (int r = 0; r < size; ++r) {
        double in[3] = {r / double(size - 1), g / double(size - 1), b / double(size - 1)};
        double out[3];
        cmsDoTransform(t, in, out, 1);
        // Transforms in floating point can leave 0 to 1 for colours outside the display's gamut,
        // hence the clamp.
        std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", std::clamp(out[0], 0.0, 1.0),
                      std::clamp(out[1], 0.0, 1.0), std::clamp(out[2], 0.0, 1.0));
        text += line;
      }
    }
  }
  cmsDeleteTransform(t);
  return text;
}

}  // namespace tqcolour
