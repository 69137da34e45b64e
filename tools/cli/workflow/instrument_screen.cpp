/*
 * Joins the sequencer's abstract screen, meter and pacer to the pattern window, the instrument and
 * the system clocks. A patch goes to the page through the server, which reports when it was sent
 * and acknowledged. The meter then takes a short glance, sets the reading's length from its
 * luminance and measures. Window place, background and curves live in one base patch that each
 * shown patch copies.
 */
#include "workflow/instrument_screen.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "command_line/numbers.h"
#include "line/interrupt.h"
#include "output/exit_codes.h"
#include "readings/patch_length.h"

namespace cli {
namespace {

constexpr uint8_t kWithCorrection = 1;  // X, Y, Z with the quadratic term

using Millis = std::chrono::duration<double, std::milli>;

}  // namespace

std::unique_ptr<pattern::PatternServer> startPatternWindow(const PatternSettings& settings,
                                                           Report& report) {
  std::unique_ptr<pattern::PatternServer> server;
  try {
    server = std::make_unique<pattern::PatternServer>(settings.server);
  } catch (const pattern::ServerError& e) {
    // The server's own error becomes a Failure, so that the run ends with its message and exit
    // code.
    throw Failure(std::string("the pattern window cannot start: ") + e.what(), kExitFailed);
  }
  report.fact("pattern",
              {{"url", server->url()}, {"reachable_from_network", settings.listenGiven}});
  // Goes to stderr, leaving stdout to the report.
  std::fprintf(stderr, "tqsense-cli: open %s on the screen to measure and press Start\n",
               server->url().c_str());
  if (settings.listenGiven) {
    std::fprintf(stderr,
                 "tqsense-cli: the page is served to the network: anyone there who learns its "
                 "address can see the patches and drive the page\n");
  }
  std::fflush(stderr);
  return server;
}

PatternScreen::PatternScreen(pattern::PatternServer& server, double windowPercent, int background)
    : server_(server) {
  base_.windowPercent = windowPercent;
  base_.background = background;
}

Screen::Shown PatternScreen::show(const std::array<int, 3>& rgb) {
  pattern::Patch p = base_;
  // Only the copy gets the colour, so the window, background, position and curves in base_ carry
  // over to the next patch.
  p.rgb = rgb;
  pattern::Painted painted = server_.show(p);
  // Returns the colour the server says was painted, with the milliseconds from sending the patch
  // to its acknowledgement.
  return {painted.rgb, Millis(painted.acknowledged - painted.sent).count()};
}

std::optional<tqcolour::Curves> curvesOfRun(const Json& settings, const std::string& path) {
  Json curves = settings.value("curves", Json());
  // Both a missing key and an explicit null mean that the run used no curves.
  if (curves.is_null()) return std::nullopt;
  try {
    return tqcolour::curvesFromText(curves.value("text", ""));
  } catch (const std::invalid_argument& e) {
    throw UsageError(path + ": the run's calibration curves: " + e.what());
  }
}

InstrumentMeter::InstrumentMeter(const MeasureSettings& m, const Length& reading,
                                 const Length& glance, Report& report)
    : m_(m), reading_(reading), glance_(glance), report_(report) {
  report_.fact("reading_rule", patchLengthRule(reading_));
}

Xyz InstrumentMeter::read() {
  // The glance comes first because its corrected luminance sets the length: at 60 frames asked, a
  // glance of 25 cd/m^2 makes the reading 240 frames. The glance's own values are not part of the
  // result.
  last_ = scaledLength(reading_, patchFrames(reading_.frames, glance()));
  return corrected(measureXyz(last_, kWithCorrection, report_));
}

// Describes the latest read(), whose length varies from patch to patch; before the first one it
// gives zeros.
Json InstrumentMeter::lastLength() const {
  return {{"frames", last_.frames}, {"seconds", last_.seconds}};
}

double InstrumentMeter::glance() {
  return corrected(measureXyz(glance_, kWithCorrection, report_)).y;
}

void RealPacer::sleepMs(double ms) {
  // Ctrl-C ends the wait; the sequencer then stops before the next patch.
  auto end = std::chrono::steady_clock::now() + Millis(ms);
  while (!interrupt::requested() && std::chrono::steady_clock::now() < end) {
    // Sleeping in slices of at most 20 ms lets Ctrl-C be noticed soon: 50 ms is waited as about
    // 20, 20 and 10. A zero or negative wait returns at once.
    std::this_thread::sleep_for(
        std::min<Millis>(Millis(20), Millis(end - std::chrono::steady_clock::now())));
  }
}

// Only differences between two calls mean anything: the steady clock has an arbitrary start but
// never jumps when the system time is set.
double RealPacer::nowMs() {
  return Millis(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds since the Unix epoch, for dating records; a change of the system time moves it, so
// intervals belong to nowMs().
double RealPacer::wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

SequenceSettings sequenceOf(const PatternSettings& settings) {
  SequenceSettings s;
  s.settleAuto = settings.settle.automatic;
  s.settleMs = settings.settle.milliseconds;
  // Without this, s.insertion keeps its default from SequenceSettings.
  if (settings.insertion) {
    s.insertion = InsertedGrey{settings.insertion->level, settings.insertion->seconds,
                               settings.insertion->every};
  }
  return s;
}

}  // namespace cli
