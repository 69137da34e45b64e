// --tolerance over spot readings: each reading passes only when both its reference and its
// target comparison are within the tolerance, and the run fails with the count of those that
// did not, however many passed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "output/exit_codes.h"
#include "readings/measure.h"
#include "readings/spot.h"
#include "recording_report.h"

namespace {

using cli::Xyz;

const Xyz kWhite{95.047, 100.0, 108.883};    // D65 at 100 cd/m^2
const Xyz kGreenish{80.0, 100.0, 90.0};      // far from it: dE2000 above 10
const Xyz kNearWhite{95.2, 100.0, 108.883};  // dE2000 below 0.5 from it
constexpr double kTolerance = 2.0;

class Tolerance : public testing::Test {
 protected:
  Tolerance()
      : instrument_([] {
          cli::LinkChoice link;
          link.simPreset = "steady-white";
          return link;
        }()) {
    plan_.command = "xyz";
    plan_.spot.tolerance = kTolerance;
  }

  // The pass of each reading, after Spot compared them.
  std::vector<cli::Json> passes(const std::vector<Xyz>& values) {
    cli::Spot spot(plan_, instrument_, report_);
    std::vector<cli::Json> pass;
    cli::Length length{60, 60, 1.0};
    for (size_t i = 0; i < values.size(); ++i) {
      cli::Json r = cli::xyzReading(static_cast<uint32_t>(i + 1), length, values[i], plan_.measure,
                                    kWhite, nullptr);
      spot.add(r, values[i], kWhite);
      pass.push_back(r.contains("pass") ? r["pass"] : cli::Json("none"));
    }
    try {
      spot.checkTolerance();
      outcome_ = "passed";
    } catch (const cli::Failure& e) {
      EXPECT_EQ(e.exitCode, cli::kExitOutOfTolerance);
      outcome_ = e.what();
    }
    return pass;
  }

  cli::Instrument instrument_;
  cli::Plan plan_;
  cli_test::RecordingReport report_{"xyz"};
  std::string outcome_;
};

using Passes = std::vector<cli::Json>;

TEST_F(Tolerance, CountsExactlyTheReadingsBeyondIt) {
  plan_.spot.reference = kWhite;
  EXPECT_EQ(passes({kWhite, kGreenish, kNearWhite}), (Passes{true, false, true}));
  EXPECT_EQ(outcome_, "1 of 3 readings beyond the tolerance of dE2000 2.0");
  EXPECT_EQ(passes({kGreenish, kGreenish}), (Passes{false, false}));
  EXPECT_EQ(outcome_, "2 of 2 readings beyond the tolerance of dE2000 2.0");
  EXPECT_EQ(passes({kNearWhite, kWhite}), (Passes{true, true}));
  EXPECT_EQ(outcome_, "passed");
}

// The tolerance itself is within it.
TEST_F(Tolerance, HoldsAtItsEdge) {
  plan_.spot.reference = kWhite;
  double edge = tqcolour::deltaE2000(kGreenish, kWhite, kWhite);
  plan_.spot.tolerance = edge;
  EXPECT_EQ(passes({kGreenish}), (Passes{true}));
  plan_.spot.tolerance = edge * (1.0 - 1e-12);
  EXPECT_EQ(passes({kGreenish}), (Passes{false}));
}

// A reading must be within the tolerance of the reference and of the target alike.
TEST_F(Tolerance, NeedsBothTheReferenceAndTheTarget) {
  plan_.spot.target = cli::Target{"D65", tqcolour::kD65};
  plan_.spot.reference = kGreenish;
  EXPECT_EQ(passes({kWhite}), (Passes{false}));  // the target passes, the reference does not
  EXPECT_EQ(outcome_, "1 of 1 readings beyond the tolerance of dE2000 2.0");
  plan_.spot.reference = kWhite;
  EXPECT_EQ(passes({kWhite, kGreenish}), (Passes{true, false}));
  plan_.spot.reference.reset();
  EXPECT_EQ(passes({kGreenish, kWhite}), (Passes{false, true}));
}

// No light has no chromaticity to hold against a target: it does not pass.
TEST_F(Tolerance, NoLightFailsATarget) {
  plan_.spot.target = cli::Target{"D65", tqcolour::kD65};
  EXPECT_EQ(passes({Xyz{0.0, 0.0, 0.0}, kWhite}), (Passes{false, true}));
  EXPECT_EQ(outcome_, "1 of 2 readings beyond the tolerance of dE2000 2.0");
}

TEST_F(Tolerance, WithoutItNothingPassesOrFails) {
  plan_.spot.tolerance.reset();
  plan_.spot.reference = kWhite;
  EXPECT_EQ(passes({kGreenish}), (Passes{"none"}));
  EXPECT_EQ(outcome_, "passed");
}

}  // namespace
