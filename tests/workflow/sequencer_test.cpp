// The sequencer and the run file over a test screen and meter: a display model of this file
// gives the light of what the screen painted, a virtual clock the time.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "command_line/numbers.h"
#include "tqcolour/analysis.h"
#include "tqcolour/matrices.h"
#include "tqcolour/spaces.h"
#include "workflow/plan.h"
#include "workflow/run_file.h"
#include "workflow/sequencer.h"
#include "workflow/uniformity.h"
#include "workflow/verification.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

class VirtualPacer : public Pacer {
 public:
  void sleepMs(double ms) override { now_ += ms; }
  double nowMs() override { return now_; }
  double wallSeconds() override { return 1798866000.0 + now_ / 1000.0; }
  void advance(double ms) { now_ += ms; }

 private:
  double now_ = 0.0;
};

// sRGB primaries and white, a power curve per channel, a white luminance that can drift, and a
// response that follows a change with a time constant.
struct ModelDisplay {
  double gamma = 2.2;
  double white = 100.0;
  std::array<double, 3> gain{{1.0, 1.0, 1.0}};
  std::array<int, 3> shown{};
  double tauMs = 0.0;
  tqcolour::Xyz before;  // the light when the patch changed
  double changedAtMs = 0.0;

  void show(const std::array<int, 3>& rgb, double nowMs) {
    before = lightAt(nowMs);
    shown = rgb;
    changedAtMs = nowMs;
  }
  tqcolour::Xyz lightAt(double nowMs) const {
    tqcolour::Xyz settled = light();
    if (tauMs <= 0.0) return settled;
    double left = std::exp(-(nowMs - changedAtMs) / tauMs);
    return {settled.x + (before.x - settled.x) * left, settled.y + (before.y - settled.y) * left,
            settled.z + (before.z - settled.z) * left};
  }

  tqcolour::Xyz light() const {
    const tqcolour::RgbSpace& s = *tqcolour::findSpace("srgb");
    tqcolour::Matrix3 m = *tqcolour::rgbToXyz(s.red, s.green, s.blue, s.white);
    tqcolour::Xyz linear{gain[0] * white * std::pow(shown[0] / 255.0, gamma),
                         gain[1] * white * std::pow(shown[1] / 255.0, gamma),
                         gain[2] * white * std::pow(shown[2] / 255.0, gamma)};
    return tqcolour::applyMatrix(m, linear);
  }
};

class ModelScreen : public Screen {
 public:
  ModelScreen(ModelDisplay& d, VirtualPacer& p) : display_(d), pacer_(p) {}
  Shown show(const std::array<int, 3>& rgb) override {
    if (++shows_ == failAt) throw std::runtime_error("patch not painted");
    pacer_.advance(20.0);
    display_.show(rgb, pacer_.nowMs());
    shownLog.push_back(rgb);
    return {rgb, 20.0};
  }
  void status(const std::string&) override {}
  void moveWindow(const std::optional<std::array<double, 2>>& at) override {
    placedLog.push_back(at);
  }
  std::vector<std::array<int, 3>> shownLog;
  std::vector<std::optional<std::array<double, 2>>> placedLog;
  int failAt = 0;

 private:
  ModelDisplay& display_;
  VirtualPacer& pacer_;
  int shows_ = 0;
};

class ModelMeter : public Meter {
 public:
  ModelMeter(ModelDisplay& d, VirtualPacer& p) : display_(d), pacer_(p) {}
  tqcolour::Xyz read() override {
    tqcolour::Xyz v = display_.lightAt(pacer_.nowMs());  // the light as the reading starts
    pacer_.advance(1000.0);
    display_.white *= 1.0 + driftPerReading;
    return v;
  }
  double glance() override {
    double y = display_.lightAt(pacer_.nowMs()).y;
    pacer_.advance(100.0);
    ++glances;
    return y;
  }
  int glances = 0;
  double driftPerReading = 0.0;

 private:
  ModelDisplay& display_;
  VirtualPacer& pacer_;
};

struct Rig {
  ModelDisplay display;
  VirtualPacer pacer;
  ModelScreen screen{display, pacer};
  ModelMeter meter{display, pacer};
};

class Workflow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() /
        ("tqsense-workflow-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "run.ndjson").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A new run file with its header and settings; returns the plan.
  std::vector<PlannedPatch> start(const std::vector<std::string>& sets, const Json& target,
                                  bool byLuminance = false, const Json& tolerance = Json()) {
    std::vector<tqcolour::PatchSet> patchSets;
    for (const std::string& s : sets) patchSets.push_back(tqcolour::builtinSet(s));
    std::vector<PlannedPatch> plan =
        planPatches(patchSets, target.value("space", "") == "native", byLuminance);
    RunWriter run = RunWriter::create(path_);
    run.write({{"type", "run"}, {"writer", "test"}, {"format", kRunFormat}});
    run.write({{"type", "settings"},
               {"target", target},
               {"tolerance", tolerance},
               {"patches", planJson(plan)}});
    return plan;
  }

  size_t sequence(Rig& rig, const std::vector<PlannedPatch>& plan, std::vector<uint32_t> todo,
                  SequenceSettings settings = {}, size_t stopAfter = 1u << 30) {
    RunWriter run = RunWriter::append(path_);
    size_t seen = 0;
    return runSequence(
        plan, todo, settings, rig.screen, rig.meter, rig.pacer, run,
        [&](const Json& line) { seen += line["type"] == "patch"; },
        [&] { return seen >= stopAfter; });
  }

  std::vector<uint32_t> all(const std::vector<PlannedPatch>& plan) {
    std::vector<uint32_t> v;
    for (const PlannedPatch& p : plan) v.push_back(p.index);
    return v;
  }

  fs::path dir_;
  std::string path_;
};

const Json kSrgb22 = {{"space", "srgb"},
                      {"eotf", "2.2"},
                      {"white", nullptr},
                      {"luminance", nullptr},
                      {"absolute", false}};

TEST_F(Workflow, AnIdealDisplayPassesEveryPatchAndTheRunFileHoldsEachReading) {
  Rig rig;
  std::vector<PlannedPatch> plan = start({"greyscale:5", "primaries"}, kSrgb22);
  ASSERT_EQ(plan.size(), 2u + 5u + 3u);
  EXPECT_EQ(plan[0].name, "white");
  EXPECT_EQ(plan[1].name, "black");
  SequenceSettings settle;
  settle.settleMs = 150.0;
  EXPECT_EQ(sequence(rig, plan, all(plan), settle), plan.size());
  EXPECT_EQ(rig.screen.shownLog.size(), plan.size());

  RunRecords records = readRunFile(path_);
  ASSERT_EQ(records.lines.size(), 2u + plan.size());
  const Json& third = records.lines[4];
  EXPECT_EQ(third["index"], 3);
  EXPECT_EQ(third["rgb"], Json({0, 0, 0}));
  EXPECT_DOUBLE_EQ(third["timings_ms"]["settle"].get<double>(), 150.0);
  EXPECT_DOUBLE_EQ(third["timings_ms"]["read"].get<double>(), 1000.0);
  EXPECT_DOUBLE_EQ(third["timings_ms"]["acknowledge"].get<double>(), 20.0);
  EXPECT_EQ(records.lines[2]["time"], "2027-01-02T05:00:01.170Z");

  Json a = analyseRun(records, path_);
  EXPECT_TRUE(a["complete"].get<bool>());
  EXPECT_NEAR(a["summary"]["de"]["max"].get<double>(), 0.0, 1e-9);
  EXPECT_NEAR(a["summary"]["gamma"]["average"].get<double>(), 2.2, 1e-9);
  EXPECT_NEAR(a["summary"]["gamma"]["spread"].get<double>(), 0.0, 1e-9);
  EXPECT_TRUE(a["summary"]["contrast"].is_null()) << "no light in this black";
  EXPECT_EQ(a["sets"].size(), 2u);
  EXPECT_EQ(a["sets"][0]["name"], "greyscale:5");
  EXPECT_EQ(a["patches"].size(), plan.size());
  EXPECT_NEAR(a["summary"]["timing"]["span_s"].get<double>(), 9 * 1.17, 1e-6);
}

// A display with a 2.4 curve and a weak blue against a 2.2 sRGB target: the numbers are those of
// an independent computation, and the tolerance fails.
TEST_F(Workflow, AMiscalibratedDisplayFailsItsTolerance) {
  Rig rig;
  rig.display.gamma = 2.4;
  rig.display.gain = {1.0, 1.0, 0.85};
  Json tolerance = {{"avg", 2.0}, {"max", 4.0}, {"gamma", 0.1}};
  std::vector<PlannedPatch> plan = start({"greyscale:11"}, kSrgb22, false, tolerance);
  sequence(rig, plan, all(plan));
  Json a = analyseRun(readRunFile(path_), path_);
  EXPECT_TRUE(failsTolerance(a));
  EXPECT_FALSE(a["tolerance"]["gamma"]["pass"].get<bool>());
  EXPECT_NEAR(a["summary"]["gamma"]["average"].get<double>(), 2.4, 1e-9);
  // Grey 50 %: the display's own white (weak in blue) is the reference, so the grey is off in
  // lightness only: L* of 0.5^2.4 against L* of 0.5^2.2 of the same white.
  const Json& mid = a["patches"][2 + 5];
  ASSERT_EQ(mid["rgb"], Json({128, 128, 128}));
  auto lstar = [](double y) { return 116.0 * std::cbrt(y) - 16.0; };
  double v = 128.0 / 255.0;
  EXPECT_NEAR(mid["dL"].get<double>(), lstar(std::pow(v, 2.4)) - lstar(std::pow(v, 2.2)), 1e-6);
  EXPECT_NEAR(mid["dC"].get<double>(), 0.0, 1e-6);
  EXPECT_LT(mid["balance"][2].get<double>(), 90.0);
  EXPECT_GT(a["summary"]["white"]["de2000"].get<double>(), 3.0);
}

TEST_F(Workflow, AnInterruptedRunResumesAtItsFirstMissingPatchAfterATornLine) {
  Rig rig;
  std::vector<PlannedPatch> plan = start({"greyscale:6"}, kSrgb22);
  EXPECT_EQ(sequence(rig, plan, all(plan), {}, 3), 3u);
  {
    std::ofstream torn(path_, std::ios::app);
    torn << R"({"type":"patch","index":4,"X":)";  // the write a crash cut off
  }
  RunRecords records = readRunFile(path_);
  EXPECT_EQ(records.tornLines, std::vector<size_t>{6});
  EXPECT_FALSE(records.endsWithNewline);
  Json partial = analyseRun(records, path_);
  EXPECT_FALSE(partial["complete"].get<bool>());
  EXPECT_EQ(partial["missing"].size(), 5u);

  std::vector<uint32_t> missing = missingPatches(plan, records.lines);
  ASSERT_EQ(missing, (std::vector<uint32_t>{4, 5, 6, 7, 8}));
  {
    RunWriter run = RunWriter::append(path_);
    run.endTornLine();
  }
  EXPECT_EQ(sequence(rig, plan, missing), 5u);
  records = readRunFile(path_);
  EXPECT_EQ(records.tornLines, std::vector<size_t>{6});
  EXPECT_TRUE(missingPatches(plan, records.lines).empty());
  Json a = analyseRun(records, path_);
  EXPECT_TRUE(a["complete"].get<bool>());
  EXPECT_EQ(a["patches"].size(), plan.size());
  EXPECT_NEAR(a["summary"]["de"]["max"].get<double>(), 0.0, 1e-9);
}

TEST_F(Workflow, ARetakeReplacesThePatchsEarlierReading) {
  Rig rig;
  std::vector<PlannedPatch> plan = start({"primaries"}, kSrgb22);
  sequence(rig, plan, {1, 2, 3});
  rig.display.gain = {1.0, 0.5, 1.0};  // green was read while the panel misbehaved
  sequence(rig, plan, {4});
  rig.display.gain = {1.0, 1.0, 1.0};
  Json before = analyseRun(readRunFile(path_), path_);
  EXPECT_GT(before["patches"][3]["de"].get<double>(), 5.0);
  sequence(rig, plan, {4, 5});  // retake 4, and measure 5
  Json after = analyseRun(readRunFile(path_), path_);
  EXPECT_NEAR(after["patches"][3]["de"].get<double>(), 0.0, 1e-9);
  EXPECT_EQ(after["patches"].size(), 5u);
}

TEST_F(Workflow, DriftChecksReReadWhiteBetweenPatches) {
  Rig rig;
  rig.meter.driftPerReading = 0.001;
  std::vector<PlannedPatch> plan = start({"greyscale:5"}, kSrgb22);
  SequenceSettings settings;
  settings.driftCheck = 2;
  sequence(rig, plan, all(plan), settings);
  RunRecords records = readRunFile(path_);
  std::vector<uint32_t> after;
  for (const Json& l : records.lines) {
    if (l["type"] == "drift") after.push_back(l["after"].get<uint32_t>());
  }
  EXPECT_EQ(after, (std::vector<uint32_t>{2, 4, 6})) << "none after the last patch";
  Json a = analyseRun(records, path_);
  EXPECT_NEAR(a["summary"]["drift"]["max_percent"].get<double>(),
              (std::pow(1.001, 8) - 1.0) * 100.0, 1e-6);
}

// A slow panel (200 ms to 1/e): read at once, white after black reads low; settled
// automatically, the reading is the panel's settled light.
TEST_F(Workflow, AutomaticSettleWaitsForASlowPanel) {
  for (bool automatic : {false, true}) {
    Rig rig;
    rig.display.tauMs = 200.0;
    fs::remove(path_);
    std::vector<PlannedPatch> plan = start({"greyscale:2"}, kSrgb22);
    SequenceSettings settings;
    settings.settleAuto = automatic;
    sequence(rig, plan, {2, 1}, settings);  // black, then white
    Json white = readRunFile(path_).lines.back();
    ASSERT_EQ(white["index"], 1);
    if (!automatic) {
      EXPECT_LT(white["Y"].get<double>(), 99.0) << "read before the panel got there";
      continue;
    }
    EXPECT_NEAR(white["Y"].get<double>(), 100.0, 1.5);
    EXPECT_TRUE(white["settled"].get<bool>());
    EXPECT_GT(white["settle_readings"].get<int>(), 3);
    EXPECT_DOUBLE_EQ(white["timings_ms"]["settle"].get<double>(),
                     100.0 * white["settle_readings"].get<int>());
  }
}

TEST_F(Workflow, InsertionShowsItsGreyBeforeEveryNthPatch) {
  Rig rig;
  std::vector<PlannedPatch> plan = start({"primaries"}, kSrgb22);
  SequenceSettings settings;
  settings.insertion = InsertedGrey{20, 2.0, 2};
  sequence(rig, plan, all(plan), settings);
  const std::array<int, 3> grey{20, 20, 20};
  std::vector<std::array<int, 3>> expected{{255, 255, 255}, {0, 0, 0}, grey,       {255, 0, 0},
                                           {0, 255, 0},     grey,      {0, 0, 255}};
  EXPECT_EQ(rig.screen.shownLog, expected);
  EXPECT_EQ(missingPatches(plan, readRunFile(path_).lines).size(), 0u);
}

TEST_F(Workflow, GroupingByLuminanceGoesFromDarkToBrightAfterTheReferences) {
  std::vector<PlannedPatch> plan = planPatches(
      {tqcolour::builtinSet("primaries"), tqcolour::builtinSet("greyscale:3")}, false, true);
  std::vector<std::string> names;
  for (const PlannedPatch& p : plan) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"white", "black", "grey 0 %", "blue", "red",
                                             "grey 50 %", "green", "grey 100 %"}));
  for (size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(plan[i].index, i + 1);
}

TEST_F(Workflow, APatchNotPaintedStopsTheRunWithNothingWrittenForIt) {
  Rig rig;
  rig.screen.failAt = 3;
  std::vector<PlannedPatch> plan = start({"primaries"}, kSrgb22);
  EXPECT_THROW(sequence(rig, plan, all(plan)), std::runtime_error);
  RunRecords records = readRunFile(path_);
  EXPECT_EQ(missingPatches(plan, records.lines), (std::vector<uint32_t>{3, 4, 5}));
}

// uniformity's grid through the sequencer: each cell's window placed before it is shown, read
// only once the instrument is said to be on it; a run stopped while waiting for that writes
// nothing for the cell, and resumes there.
TEST_F(Workflow, AGridIsReadCellByCellOnceEachIsConfirmed) {
  Rig rig;
  std::vector<PlannedPatch> plan = uniformityPlan(3, 255);
  {
    RunWriter run = RunWriter::create(path_);
    run.write(
        {{"type", "run"}, {"writer", "test"}, {"format", kRunFormat}, {"command", "uniformity"}});
    run.write({{"type", "settings"}, {"grid", 3}, {"level", 255}, {"patches", planJson(plan)}});
  }
  std::vector<std::string> asked;
  SequenceSettings settings;
  settings.placed = [&](const PlannedPatch& p) {
    asked.push_back(p.name);
    return asked.size() < 4;  // Ctrl-C while the fourth cell waits
  };
  EXPECT_EQ(sequence(rig, plan, all(plan), settings), 3u);
  EXPECT_EQ(asked, (std::vector<std::string>{"cell 5", "cell 1", "cell 2", "cell 3"}));
  using At = std::optional<std::array<double, 2>>;
  EXPECT_EQ(rig.screen.placedLog,
            (std::vector<At>{At({0.5, 0.5}), At({0.0, 0.0}), At({0.5, 0.0}), At({1.0, 0.0})}));
  RunRecords records = readRunFile(path_);
  std::vector<uint32_t> missing = missingPatches(plan, records.lines);
  EXPECT_EQ(missing, (std::vector<uint32_t>{4, 5, 6, 7, 8, 9}));
  Json partial = analyseUniformity(records, path_);
  EXPECT_EQ(partial["missing"], Json::parse("[3, 4, 6, 7, 8, 9]"));
  settings.placed = [](const PlannedPatch&) { return true; };
  EXPECT_EQ(sequence(rig, plan, missing, settings), 6u);
  records = readRunFile(path_);
  Json a = analyseUniformity(records, path_);
  EXPECT_TRUE(a["complete"].get<bool>());
  EXPECT_EQ(a["cells"].size(), 9u);
  EXPECT_EQ(a["cells"][8]["measured"]["Y"], records.lines.back()["Y"]);
  EXPECT_TRUE(a["summary"]["pass"].get<bool>());  // the model's screen is even
  EXPECT_EQ(rig.screen.placedLog.back(), At({1.0, 1.0}));
}

TEST_F(Workflow, ANativeTargetTakesTheMeasuredPrimaries) {
  Rig rig;
  Json native = {{"space", "native"},
                 {"eotf", "2.2"},
                 {"white", nullptr},
                 {"luminance", nullptr},
                 {"absolute", false}};
  std::vector<PlannedPatch> plan = start({"secondaries"}, native);
  ASSERT_EQ(plan[2].name, "red");
  sequence(rig, plan, all(plan));
  Json a = analyseRun(readRunFile(path_), path_);
  EXPECT_NEAR(a["target"]["primaries"]["red"]["x"].get<double>(), 0.64, 1e-9);
  EXPECT_NEAR(a["summary"]["de"]["max"].get<double>(), 0.0, 1e-9);
}

TEST_F(Workflow, RunFilesThatCannotBeReadAreRefusedAndNeverOverwritten) {
  start({"primaries"}, kSrgb22);
  EXPECT_THROW(RunWriter::create(path_), UsageError);
  struct Case {
    const char* text;
    const char* message;
  };
  for (Case c : {Case{"", "holds no run"},
                 {"{\"type\":\"settings\"}\n", "not a run file"},
                 {"{\"type\":\"run\",\"format\":9}\n", "format 9"},
                 {"not json\n", "not a run file"}}) {
    try {
      parseRunFile(c.text, "r.ndjson");
      ADD_FAILURE() << c.text;
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(analyseRun(readRunFile(path_), path_), UsageError) << "no white read yet";
}

}  // namespace
}  // namespace cli
