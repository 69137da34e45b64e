// Calibration curves and display profiles over a display model of the test's own: each channel a
// power law with its own gain, a black, primaries of Rec. 709 or wider, and optionally a little
// crosstalk that makes the display non-additive.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

#include "tqcolour/calibration_curves.h"
#include "tqcolour/display_profile.h"

namespace tqcolour {
namespace {

// Simulates a display whose light can be computed for any drive and runs calibration, profiling
// and the cube LUT against it. Measuring the Model through identity curves gives the native
// DisplayResponse; planCurves turns it and a target into curves, and refineCurves corrects those
// from a fresh measurement through them. The results are judged by what the Model then shows, not
// by the planner's own forecast. The profile tests hand the same kind of measurement to
// buildDisplayProfile through requestFor, then inspect the bytes with Little CMS, read them back
// or predict colours from them.
struct Model {
  std::array<Chromaticity, 3> primaries{{{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}}};
  std::array<double, 3> peak{40.0, 120.0, 12.0};  // each primary's luminance at full drive
  std::array<double, 3> gamma{2.4, 2.3, 2.5};
  Xyz black{0.19, 0.2, 0.25};
  double crosstalk = 0.0;  // of each channel's drive added to the others'

  // Scales the luminance and derives X and Z from the fixed chromaticity, so a channel keeps its
  // colour at any drive. Red at full drive: Y = 40, X = 0.64 / 0.33 * 40 = 77.6, Z = 0.03 / 0.33 *
  // 40 = 3.6.
  Xyz primary(int c, double linear) const {
    const Chromaticity& p = primaries[c];
    double y = peak[c] * linear;
    return {p.x / p.y * y, y, (1 - p.x - p.y) / p.y * y};
  }

  Xyz show(double r, double g, double b) const {
    std::array<double, 3> drive{r, g, b};
    Xyz sum = black;
    for (int c = 0; c < 3; ++c) {
      // The crosstalk is mixed in before the power law, which is what breaks additivity: the
      // channels shown one by one no longer sum to the channels shown together. With 0.03, white
      // drives each channel to 1.06, and the limit of 1 below holds it at its peak.
      double mixed = drive[c] + crosstalk * (drive[(c + 1) % 3] + drive[(c + 2) % 3]);
      Xyz p = primary(c, std::pow(std::min(mixed, 1.0), gamma[c]));
      sum = {sum.x + p.x, sum.y + p.y, sum.z + p.z};
    }
    return sum;
  }

  Xyz throughCurves(const Curves& c, double v) const {
    return show(applyCurve(c.channel[0], v), applyCurve(c.channel[1], v),
                applyCurve(c.channel[2], v));
  }

  // Only the greys go through the curves; black and the primaries are shown at raw drive. The
  // signals are evenly spaced with both ends included, 1/16 apart for 17 steps, so at least two
  // steps are needed.
  DisplayResponse measure(const Curves& curves, int steps) const {
    DisplayResponse d;
    d.black = show(0, 0, 0);
    d.primaries = {show(1, 0, 0), show(0, 1, 0), show(0, 0, 1)};
    for (int i = 0; i < steps; ++i) {
      double v = i / double(steps - 1);
      d.greys.push_back({v, throughCurves(curves, v)});
    }
    return d;
  }
};

// Scales between the given black and white, so signal 0 gives exactly the black and signal 1
// exactly the white, whatever the gamma.
ToneResponse power(double gamma) {
  return [gamma](double v, double black, double white) {
    return black + (white - black) * std::pow(v, gamma);
  };
}

Xyz d65(double y) {
  return {0.3127 / 0.3290 * y, y, (1 - 0.3127 - 0.3290) / 0.3290 * y};
}

// The distance in u', v' ignores luminance, so a white of 100 cd/m^2 can be compared with d65(1).
double du_v(const Xyz& a, const Xyz& b) {
  auto uv = [](const Xyz& v) {
    double d = v.x + 15 * v.y + 3 * v.z;
    return std::pair{4 * v.x / d, 9 * v.y / d};
  };
  auto [ua, va] = uv(a);
  auto [ub, vb] = uv(b);
  return std::hypot(ua - ub, va - vb);
}

struct GreyErrors {
  double average = 0.0, maximum = 0.0;
};

// dE2000 of every grey from 5 % to 100 % against its target, seen against the plan's white.
GreyErrors greyErrors(const Model& m, const Curves& c, const CalibrationPlan& plan,
                      const DisplayResponse& native, const CalibrationTarget& target) {
  GreyErrors e;
  int n = 0;
  // Steps of 1/20 meet the measured steps of 1/16 only at the quarters of the signal, so most of
  // these greys test the curves between measured points.
  for (int i = 1; i <= 20; ++i) {
    double v = i / 20.0;
    double d = deltaE2000(m.throughCurves(c, v), targetGrey(plan, native, target, v), plan.white);
    e.average += d;
    e.maximum = std::max(e.maximum, d);
    ++n;
  }
  e.average /= n;
  return e;
}

TEST(CalibrationCurves, HitTheWhiteAndTheToneResponseOfAnAdditiveDisplay) {
  Model m;
  DisplayResponse native = m.measure(identityCurves(), 17);
  // D65 at 100 cd/m^2 is within reach: blue runs out first, at about 12 / 0.072 = 166. No black is
  // asked for, so the display's own stands.
  CalibrationTarget target{{0.3127, 0.3290}, 100.0, std::nullopt, power(2.2)};
  CalibrationPlan plan = planCurves(native, target);
  EXPECT_TRUE(plan.notes.empty());
  GreyErrors e = greyErrors(m, plan.curves, plan, native, target);
  EXPECT_LT(e.average, 0.3);
  EXPECT_LT(e.maximum, 1.0);
  Xyz white = m.throughCurves(plan.curves, 1.0);
  EXPECT_NEAR(white.y, 100.0, 0.2);
  EXPECT_LT(du_v(white, d65(1)), 0.0005);
  // The point gamma at 10 % to 90 % of the signal, from the black-less luminance.
  for (double v : {0.1, 0.3, 0.5, 0.7, 0.9}) {
    // The black is taken off both luminances, as it would flatten the gamma of dark greys. At 0.5
    // a gamma of 2.2 means 0.5^2.2 = 0.218 of the white.
    double y = (m.throughCurves(plan.curves, v).y - native.black.y) / (white.y - native.black.y);
    EXPECT_NEAR(std::log(y) / std::log(v), 2.2, 0.05) << v;
  }
}

TEST(CalibrationCurves, AreRisingSmoothAndNeverClip) {
  Model m;
  DisplayResponse native = m.measure(identityCurves(), 17);
  // With no luminance asked for, the plan may use all the display gives, which is where a channel
  // is driven to its limit and clipping would show.
  CalibrationPlan plan =
      planCurves(native, {{0.3127, 0.3290}, std::nullopt, std::nullopt, power(2.4)});
  for (const auto& table : plan.curves.channel) {
    ASSERT_EQ(table.size(), size_t(kCurveEntries));
    int atTop = 0;
    for (int i = 1; i < kCurveEntries; ++i) {
      EXPECT_GE(table[i], table[i - 1]);
      EXPECT_LE(table[i], 1.0);
      // Counts entries at full drive; only the last may be there, since a second one would give
      // two signals the same output.
      if (table[i] >= 1.0 - 1e-9) ++atTop;
      // No step larger than a steep power law's over one entry.
      EXPECT_LT(table[i] - table[i - 1], 0.02) << i;
    }
    EXPECT_LE(atTop, 1) << "a table that reaches full drive before its end clips";
  }
}

TEST(CalibrationCurves, AimAtTheNearestReachableTargetAndSaySo) {
  Model m;
  DisplayResponse native = m.measure(identityCurves(), 17);
  struct Case {
    const char* what;
    CalibrationTarget target;
    const char* note;
  };
  // Each case misses in one respect only: 400 cd/m^2 against the 172 of all channels at full
  // drive, a chromaticity outside the primaries' triangle, a black of 0.01 against 0.2.
  Case cases[] = {
      {"a white brighter than the display",
       {{0.3127, 0.3290}, 400.0, std::nullopt, power(2.2)},
       "gives at most"},
      {"a white outside the gamut",
       {{0.60, 0.38}, std::nullopt, std::nullopt, power(2.2)},
       "outside what the display can show"},
      {"a black below the display's",
       {{0.3127, 0.3290}, 100.0, 0.01, power(2.2)},
       "the display's black"},
  };
  for (const Case& c : cases) {
    CalibrationPlan plan = planCurves(native, c.target);
    // Exactly one note: an aim that cannot be met must not raise complaints about those that can.
    ASSERT_EQ(plan.notes.size(), 1u) << c.what;
    EXPECT_NE(plan.notes[0].find(c.note), std::string::npos) << c.what << ": " << plan.notes[0];
    Xyz white = m.throughCurves(plan.curves, 1.0);
    // plan.white is the white the plan settled on, which differs from the one asked for in the
    // first two cases.
    EXPECT_NEAR(white.y, plan.white.y, 0.01 * plan.white.y) << c.what;
    for (const auto& table : plan.curves.channel) EXPECT_LE(table.back(), 1.0) << c.what;
  }
}

TEST(CalibrationCurves, RefineANonAdditiveDisplayToTheGoal) {
  Model m;
  m.crosstalk = 0.03;
  DisplayResponse native = m.measure(identityCurves(), 17);
  CalibrationTarget target{{0.3127, 0.3290}, 90.0, std::nullopt, power(2.2)};
  CalibrationPlan plan = planCurves(native, target);
  double first = greyErrors(m, plan.curves, plan, native, target).average;
  // Each pass must measure through the curves of the pass before, since the correction starts from
  // what they really show; native stays the response without curves.
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<GreyStep> through = m.measure(plan.curves, 17).greys;
    plan.curves = refineCurves(plan, native, target, through);
  }
  GreyErrors e = greyErrors(m, plan.curves, plan, native, target);
  EXPECT_LT(e.average, first);
  EXPECT_LT(e.average, 1.0);
  EXPECT_LT(e.maximum, 2.0);
}

TEST(CalibrationCurves, RoundTripThroughTheirTextAndRefuseOtherText) {
  Model m;
  DisplayResponse native = m.measure(identityCurves(), 17);
  Curves curves = planCurves(native, {{0.3127, 0.3290}, 100.0, std::nullopt, power(2.2)}).curves;
  // The tolerance of 1e-6 allows for the rounding of the numbers in the text.
  Curves back = curvesFromText(curvesText(curves));
  for (int c = 0; c < 3; ++c) {
    ASSERT_EQ(back.channel[c].size(), size_t(kCurveEntries));
    for (int i = 0; i < kCurveEntries; ++i) {
      EXPECT_NEAR(back.channel[c][i], curves.channel[c][i], 1e-6);
    }
  }
  const std::string head = "tqsense calibration curves\n";
  struct Case {
    std::string text;
    const char* line;
  };
  Case cases[] = {
      {"something else\n0 0 0 0\n1 1 1 1\n", "line 1:"},
      {head + "0 0 0 0\n", "line 2:"},
      {head + "0 0 0 0\n1 1 1\n", "line 3:"},
      {head + "0 0 0 0\n1 1 1 1 1\n", "line 3:"},
      {head + "0 0 0 0\n0.5 0.5 1.5 0.5\n1 1 1 1\n", "line 3:"},
      {head + "0 0 0 0\n0.7 0.5 0.5 0.5\n1 1 1 1\n", "line 3:"},
      {head + "0 0 0 0\n1 nan 1 1\n", "line 3:"},
      {head + "0.1 0 0 0\n1 1 1 1\n", "line 2:"},
  };
  for (const Case& c : cases) {
    try {
      curvesFromText(c.text);
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      // rfind with position 0 matches only at the start, so the message must begin with the line
      // number.
      EXPECT_EQ(std::string(e.what()).rfind(c.line, 0), 0u) << e.what();
    }
  }
}

// Owns the handle and closes it on leaving the scope, also when an ASSERT returns early; a copy
// would close it twice.
struct Opened {
  cmsHPROFILE h;
  explicit Opened(const std::vector<uint8_t>& b) : h(cmsOpenProfileFromMem(b.data(), b.size())) {}
  ~Opened() { cmsCloseProfile(h); }
};

// The display is measured through identity curves whatever calibration is passed; the calibration
// is only handed on with the request.
ProfileRequest requestFor(const Model& m, const Curves& calibration, IccVersion version) {
  DisplayResponse d = m.measure(identityCurves(), 33);
  ProfileRequest r;
  r.measured = {d.black, d.primaries, d.greys};
  r.text = {"Test display", "No copyright, use freely", "tqsense", "Model 1"};
  r.version = version;
  r.calibration = calibration;
  return r;
}

TEST(DisplayProfile, CarriesTheTagsAndPredictsTheDisplay) {
  Model m;
  for (IccVersion version : {IccVersion::k2_4, IccVersion::k4_3}) {
    std::vector<uint8_t> bytes = buildDisplayProfile(requestFor(m, identityCurves(), version));
    Opened p(bytes);
    ASSERT_NE(p.h, nullptr);
    EXPECT_NEAR(cmsGetProfileVersion(p.h), version == IccVersion::k4_3 ? 4.3 : 2.4, 1e-6);
    EXPECT_EQ(cmsGetDeviceClass(p.h), cmsSigDisplayClass);
    for (cmsTagSignature tag :
         {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag, cmsSigRedTRCTag,
          cmsSigMediaWhitePointTag, cmsSigChromaticAdaptationTag, cmsSigVcgtTag, cmsSigLuminanceTag,
          cmsSigProfileDescriptionTag, cmsSigCopyrightTag, cmsSigDeviceModelDescTag,
          cmsSigDeviceMfgDescTag}) {
      EXPECT_TRUE(cmsIsTag(p.h, tag)) << std::hex << tag;
    }
    // The profile ID is the MD5 of the profile as written.
    cmsUInt8Number id[16], again[16];
    // The stored ID must be read first, because cmsMD5computeID overwrites it in the open profile.
    cmsGetHeaderProfileID(p.h, id);
    cmsMD5computeID(p.h);
    cmsGetHeaderProfileID(p.h, again);
    EXPECT_EQ(std::memcmp(id, again, 16), 0);
    // Sixteen zero bytes are how ICC marks an ID that was not computed, and two of those would
    // compare equal above.
    EXPECT_NE(std::count(id, id + 16, 0), 16);

    Xyz white = m.show(1, 1, 1);
    // A fixed seed draws the same colours on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double sum = 0.0, worst = 0.0;
    const int n = 200;
    for (int i = 0; i < n; ++i) {
      double r = unit(random), g = unit(random), b = unit(random);
      double d = deltaE2000(predictXyz(bytes, white, r, g, b), m.show(r, g, b), white);
      sum += d;
      worst = std::max(worst, d);
    }
    EXPECT_LT(sum / n, 0.5);
    EXPECT_LT(worst, 1.5);
  }
}

TEST(DisplayProfile, RefusesMeasurementsThatMakeNoDisplay) {
  Model m;
  ProfileRequest r = requestFor(m, identityCurves(), IccVersion::k2_4);
  // Two equal primaries leave a matrix that cannot be inverted.
  r.measured.primaries[1] = r.measured.primaries[0];
  EXPECT_THROW(buildDisplayProfile(r), std::invalid_argument);
  // Built afresh, so that the single grey, too few for a tone curve, is the only thing wrong.
  r = requestFor(m, identityCurves(), IccVersion::k2_4);
  r.measured.greys.resize(1);
  EXPECT_THROW(buildDisplayProfile(r), std::invalid_argument);
}

TEST(DisplayProfile, SaysWhatItIsAndItsWhiteAndAnIdItLacks) {
  Model m;
  Xyz white = m.show(1, 1, 1);
  for (IccVersion version : {IccVersion::k2_4, IccVersion::k4_3}) {
    std::vector<uint8_t> bytes = buildDisplayProfile(requestFor(m, identityCurves(), version));
    DisplayProfileInfo info = readDisplayProfile(bytes);
    EXPECT_EQ(info.description, "Test display");
    EXPECT_EQ(info.kind, "matrix/shaper");
    EXPECT_EQ(info.version, version == IccVersion::k4_3 ? "4.3" : "2.4");
    EXPECT_FALSE(info.idComputed);
    // The white the chad tag takes to D50, as measured (the s15Fixed16 numbers round a little).
    EXPECT_NEAR(info.white.x, white.x / white.y, 2e-4);
    EXPECT_NEAR(info.white.z, white.z / white.y, 2e-4);
    // Without the ID in its header, the ID is the MD5 that ICC.1 defines: the one written.
    std::vector<uint8_t> anonymous = bytes;
    // Bytes 84 to 99 of the header hold the profile ID. The MD5 is defined with this field taken
    // as zero, so clearing it does not change the result.
    std::fill_n(anonymous.begin() + 84, 16, 0);
    DisplayProfileInfo computed = readDisplayProfile(anonymous);
    EXPECT_TRUE(computed.idComputed);
    EXPECT_EQ(computed.id, info.id);
  }
}

// A display profile whose only way to the PCS is an A2B0 LUT: sRGB sampled into a CLUT to Lab.
std::vector<uint8_t> lutProfile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile(), lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_RGB_16, lab, TYPE_Lab_16,
                                           INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 33, 3, 3, nullptr);
  // Little CMS takes a plain function pointer, so the lambda can capture nothing and the transform
  // travels as cargo. It is called once per grid node, 33^3 times, and returning 0 would stop the
  // sampling.
  cmsStageSampleCLut16bit(
      clut,
      [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> cmsInt32Number {
        cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), in, out, 1);
        return 1;
      },
      toLab, 0);
  // lutAtoBType holds A curves, the CLUT and B curves: identities around it.
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 3, 3);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  // From here the pipeline owns the CLUT stage, so freeing the pipeline below frees the stage too.
  cmsPipelineInsertStage(lut, cmsAT_END, clut);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
  // Version 4 goes with the Lab4 profile sampled above: version 2 encodes 16-bit Lab differently.
  cmsSetProfileVersion(h, 4.3);
  cmsSetDeviceClass(h, cmsSigDisplayClass);
  cmsSetColorSpace(h, cmsSigRgbData);
  cmsSetPCS(h, cmsSigLabData);
  cmsWriteTag(h, cmsSigAToB0Tag, lut);
  cmsWriteTag(h, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsUInt32Number size = 0;
  // Without a buffer the call only reports the size needed; the second call writes the bytes.
  cmsSaveProfileToMem(h, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(h, bytes.data(), &size);
  cmsPipelineFree(lut);
  cmsDeleteTransform(toLab);
  for (cmsHPROFILE p : {srgb, lab, h}) cmsCloseProfile(p);
  return bytes;
}

TEST(DisplayProfile, PredictsThroughALutAsThroughTheMatrixItWasSampledFrom) {
  std::vector<uint8_t> bytes = lutProfile();
  DisplayProfileInfo info = readDisplayProfile(bytes);
  EXPECT_EQ(info.kind, "LUT");
  EXPECT_TRUE(info.idComputed);
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(srgb, nullptr, &size);
  std::vector<uint8_t> matrix(size);
  cmsSaveProfileToMem(srgb, matrix.data(), &size);
  cmsCloseProfile(srgb);
  std::vector<std::array<double, 3>> rgb{
      {1, 1, 1}, {0.5, 0.5, 0.5}, {1, 0, 0}, {0.2, 0.6, 0.9}, {0.8, 0.3, 0.1}};
  std::vector<Xyz> viaLut = predictPcs(bytes, rgb), viaMatrix = predictPcs(matrix, rgb);
  for (size_t i = 0; i < rgb.size(); ++i) {
    // The PCS is relative to D50, so its white is the reference for the difference. The slack of
    // 0.5 covers interpolation between the grid nodes.
    EXPECT_LT(deltaE2000(viaLut[i], viaMatrix[i], Xyz{0.9642, 1.0, 0.8249}), 0.5) << i;
  }
}

TEST(DisplayProfile, RefusesWhatIsNoDisplayProfileSayingWhy) {
  Model m;
  std::vector<uint8_t> good =
      buildDisplayProfile(requestFor(m, identityCurves(), IccVersion::k2_4));
  // Gives the reason for a refusal, or "accepted" if nothing was thrown, so that a wrongly
  // accepted profile shows up as a plain text mismatch.
  auto refusal = [](std::vector<uint8_t> bytes) {
    try {
      readDisplayProfile(bytes);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refusal({}), "not an ICC profile that Little CMS can read");
  std::vector<uint8_t> printer = good;
  // Bytes 12 to 15 of the header are the device class.
  std::memcpy(printer.data() + 12, "prtr", 4);
  EXPECT_EQ(refusal(printer), "not a display profile (its class is prtr, not mntr)");
  // 200 bytes end inside the tag table: 128 of header, 4 of count, then 12 for each tag, so only
  // five whole entries remain.
  EXPECT_EQ(refusal(std::vector<uint8_t>(good.begin(), good.begin() + 200)),
            "not an ICC profile that Little CMS can read");
}

TEST(CubeLut, MapsTheVideoSpaceToTheDisplay) {
  Model m;
  m.primaries = {{{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}}};  // wider than Rec. 709
  std::vector<uint8_t> profile =
      buildDisplayProfile(requestFor(m, identityCurves(), IccVersion::k2_4));
  Xyz white = m.show(1, 1, 1);
  std::string cube = cubeLut(profile, VideoSpace::kRec709, 17, m.black.y, white.y, "a \"b\"\nc");
  std::istringstream in(cube);
  std::string line;
  std::getline(in, line);
  // The quotes and the line break would end the title early, so each becomes a space; hence the
  // double spaces.
  EXPECT_EQ(line, "TITLE \"a  b  c\"");
  std::getline(in, line);
  EXPECT_EQ(line, "LUT_3D_SIZE 17");
  std::vector<std::array<double, 3>> rows;
  while (std::getline(in, line)) {
    if (line.rfind("DOMAIN", 0) == 0) continue;
    std::array<double, 3> v;
    std::istringstream(line) >> v[0] >> v[1] >> v[2];
    rows.push_back(v);
  }
  ASSERT_EQ(rows.size(), 17u * 17u * 17u);
  // Rec. 709's red, shown through the LUT, measures as Rec. 709's red on this wider display.
  const auto& red = rows[16];
  Xyz shown = m.show(red[0], red[1], red[2]);
  double sum = shown.x + shown.y + shown.z;
  EXPECT_NEAR(shown.x / sum, 0.64, 0.01);
  EXPECT_NEAR(shown.y / sum, 0.33, 0.01);
  // White stays white, with the display's own white point (relative colorimetric).
  const auto& top = rows.back();
  EXPECT_NEAR(top[0], 1.0, 0.01);
  EXPECT_NEAR(top[1], 1.0, 0.01);
  EXPECT_NEAR(top[2], 1.0, 0.01);
}

}  // namespace
}  // namespace tqcolour
