/*
 * Compares what the DLL reports with the preset of the simulated display, and prints measured and
 * wanted values. A miss is added to the current case's failures and does not stop the checks after
 * it.
 */
#include "display_checks.h"

#include <cmath>
#include <cstdio>

#include "check.h"

namespace wintest {

void checkNear(const char* what, double actual, double expected, double scale, double relative) {
  // With scale 200 and relative 0.005 a difference of up to 1.0 passes; NaN compares false and so
  // fails.
  if (std::fabs(actual - expected) <= relative * scale) return;
  std::printf("       %s: got %.4f, want %.4f within %.4f\n", what, actual, expected,
              relative * scale);
  wintest::fail(__FILE__, __LINE__, what);
}

void checkMeasuresPreset(const Library& l, const tqsim::Display& display) {
  float x = 0, y = 0, z = 0;
  WT_CHECK_EQ(l.getXYZ(100, &x, &y, &z), 1);
  checkError(l, 0, 0);
  std::printf("       %s: X %.3f Y %.3f Z %.3f, preset %.3f %.3f %.3f\n", display.name.c_str(), x,
              y, z, display.xyz.x, display.xyz.y, display.xyz.z);
  const tqsim::Tristimulus& want = display.xyz;
  double scale = std::fmax(want.x, std::fmax(want.y, want.z));
  checkNear("X", x, want.x, scale, 0.005);
  checkNear("Y", y, want.y, scale, 0.005);
  checkNear("Z", z, want.z, scale, 0.005);
}

void checkRefreshRate(const Library& l, const tqsim::Display& display) {
  float rate = 0;
  if (display.waveform == tqsim::Waveform::kModulated) {
    WT_CHECK_EQ(l.getRefreshRate(&rate), 1);
    std::printf("       refresh rate %.3f Hz, preset %.3f Hz\n", rate, display.refreshHz);
    checkNear("refresh rate", rate, display.refreshHz, display.refreshHz, 0.005);
  } else {
    // On steady light the call returns 0, yet the rate is still expected to be written.
    WT_CHECK_EQ(l.getRefreshRate(&rate), 0);
    checkError(l, WARN_NO_REFRESH, 0);
    WT_CHECK(rate == 60.0f);
  }
}

}  // namespace wintest
