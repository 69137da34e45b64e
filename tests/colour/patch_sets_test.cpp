// The built-in patch sets and the user's CSV, with the line and field of what is refused.
#include <gtest/gtest.h>

#include "tqcolour/eotf.h"
#include "tqcolour/matrices.h"
#include "tqcolour/patch_sets.h"
#include "tqcolour/spaces.h"

namespace tqcolour {
namespace {

// Checks the two ways of getting a list of 8-bit RGB patches: by name through builtinSet, with an
// optional step count after a colon, and from CSV text through parsePatchCsv. Both return a
// PatchSet and both report refused input by throwing PatchSetError. The expected codes pin down
// rounding and patch order, which callers that index into a set depend on. The colour chart is
// also carried through the sRGB curve and matrix to X, Y, Z.
TEST(PatchSets, GreyscaleAndSaturationSteps) {
  PatchSet grey = builtinSet("greyscale");
  ASSERT_EQ(grey.patches.size(), 21u);
  EXPECT_EQ(grey.patches[0].rgb, (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(grey.patches[1].rgb, (std::array<int, 3>{13, 13, 13}));  // 5 % of 255 is 12.75
  // 50 % of 255 is 127.5, which rounds up to 128.
  EXPECT_EQ(grey.patches[10].rgb, (std::array<int, 3>{128, 128, 128}));
  EXPECT_EQ(grey.patches[20].rgb, (std::array<int, 3>{255, 255, 255}));
  // With 11 patches the step is 10 %, so index 5 is again 50 %. With 256 patches the step is one
  // code, so index and code agree.
  EXPECT_EQ(builtinSet("greyscale:11").patches[5].rgb[0], 128);
  EXPECT_EQ(builtinSet("greyscale:256").patches[77].rgb[0], 77);

  PatchSet sat = builtinSet("saturation");
  // Six hues at four levels each, 25 to 100 %, stored hue by hue: indices 0 to 3 are red and 20 to
  // 23 yellow.
  ASSERT_EQ(sat.patches.size(), 24u);
  // The other two channels fall as saturation rises: 255 * (1 - 0.25) is 191.25, rounded to 191.
  EXPECT_EQ(sat.patches[0].rgb, (std::array<int, 3>{255, 191, 191}));  // red at 25 %
  EXPECT_EQ(sat.patches[3].rgb, (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(sat.patches[23].rgb, (std::array<int, 3>{255, 255, 0}));  // yellow at 100 %
  EXPECT_EQ(builtinSet("saturation:2").patches.size(), 12u);
}

TEST(PatchSets, FileSetsCarryTheirSource) {
  struct Case {
    const char* name;
    size_t count;
    std::array<int, 3> first;
  };
  for (Case c : {Case{"near-black", 11, {0, 0, 0}}, Case{"near-white", 11, {230, 230, 230}},
                 Case{"primaries", 3, {255, 0, 0}}, Case{"secondaries", 3, {0, 255, 255}},
                 Case{"colorchecker", 24, {115, 82, 68}}}) {
    PatchSet set = builtinSet(c.name);
    EXPECT_EQ(set.patches.size(), c.count) << c.name;
    EXPECT_EQ(set.patches.front().rgb, c.first) << c.name;
    EXPECT_FALSE(set.source.empty()) << c.name;
  }
  EXPECT_EQ(builtinSet("colorchecker").patches[18].name, "white 9.5");
}

// The chart's sRGB values taken to X, Y, Z by our sRGB space equal the same through the
// four-decimal matrix IEC 61966-2-1 prints; the neutrals' Y is the sRGB curve's.
TEST(PatchSets, ColourCheckerXyzDerivedFromItsSrgbValues) {
  // Rounding to four decimals puts each printed entry off by up to 5e-5. Over three channels of at
  // most 1 that adds up to 1.5e-4, hence the tolerance of 2e-4 below.
  const Matrix3 printed{
      {{0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}}};
  const RgbSpace& s = *findSpace("srgb");
  Matrix3 ours = *rgbToXyz(s.red, s.green, s.blue, s.white);
  for (const Patch& p : builtinSet("colorchecker").patches) {
    Xyz linear{srgbToLinear(p.rgb[0] / 255.0), srgbToLinear(p.rgb[1] / 255.0),
               srgbToLinear(p.rgb[2] / 255.0)};
    Xyz a = applyMatrix(ours, linear), b = applyMatrix(printed, linear);
    EXPECT_NEAR(a.x, b.x, 2e-4) << p.name;
    EXPECT_NEAR(a.y, b.y, 2e-4) << p.name;
    EXPECT_NEAR(a.z, b.z, 2e-4) << p.name;
  }
  struct Neutral {
    int index;
    double y;
  };
  // A neutral has equal channels and the luminance row sums to 1, so Y is just the curve's value:
  // 0.577580 is what the curve gives for code 200.
  for (Neutral n : {Neutral{19, 0.577580}, {20, 0.351533}, {23, 0.034340}}) {
    const Patch p = builtinSet("colorchecker").patches[n.index];
    Xyz xyz = applyMatrix(ours, {srgbToLinear(p.rgb[0] / 255.0), srgbToLinear(p.rgb[1] / 255.0),
                                 srgbToLinear(p.rgb[2] / 255.0)});
    EXPECT_NEAR(xyz.y, n.y, 1e-5) << p.name;
  }
}

TEST(PatchSets, UserCsvWithHeaderCommentsAndNames) {
  PatchSet set = parsePatchCsv(
      "# source: my own\r\nR, G, B, name\r\n\r\n255,0,0,deep red\r\n10, 20, 30\r\n", "mine.csv");
  EXPECT_EQ(set.source, "my own");
  ASSERT_EQ(set.patches.size(), 2u);
  EXPECT_EQ(set.patches[0].name, "deep red");
  EXPECT_EQ(set.patches[1].rgb, (std::array<int, 3>{10, 20, 30}));
  EXPECT_EQ(set.patches[1].name, "patch 2");
}

TEST(PatchSets, MalformedCsvIsRefusedWithLineAndField) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"1,2,3\n4,5\n", "f.csv: line 2, field 3: missing"},
      {"1,2,3\n\n# c\n4,x,6\n", "f.csv: line 4, field 2: 'x' is not a whole number"},
      {"1,2,256\n", "f.csv: line 1, field 3: '256' is above 255"},
      {"1,2,-3\n", "f.csv: line 1, field 3: '-3' is not a whole number"},
      {"1,2,3,a,b\n", "f.csv: line 1, field 5: one field too many"},
      {"1.5,2,3\n", "f.csv: line 1, field 1: '1.5'"},
      {"R,G,B\nR,G,B\n", "f.csv: line 2, field 1: 'R'"},
      {"# nothing\n", "f.csv: holds no patch"},
  };
  for (const Case& c : cases) {
    try {
      parsePatchCsv(c.text, "f.csv");
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << c.text;
    } catch (const PatchSetError& e) {
      // rfind with position 0 matches only at the start, so the table may give just the beginning
      // of a message.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST(PatchSets, UnknownNamesAndStepsAreRefused) {
  // Steps just outside the limits, missing or non-numeric steps, a step count on a set of fixed
  // size, and a known name with something appended.
  for (const char* bad : {"grey", "greyscale:1", "greyscale:257", "greyscale:", "greyscale:x",
                          "saturation:0", "saturation:21", "colorchecker:2", "primaries2"}) {
    EXPECT_THROW(builtinSet(bad), PatchSetError) << bad;
  }
}

}  // namespace
}  // namespace tqcolour
