/*
 * Starts the pattern window for a session and answers its patch commands. Each command is parsed,
 * sometimes preceded by a grey insertion, painted through the server, left to settle and then
 * described in a Json reply. The count of patches so far, kept between calls, decides when an
 * insertion is due. Errors of the server, at the start or while painting, leave here as Failure
 * with kExitFailed.
 */
#include "commands/session_patch.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "command_line/numbers.h"
#include "line/instrument.h"
#include "output/exit_codes.h"

namespace cli {
namespace {

using Millis = std::chrono::duration<double, std::milli>;

// --settle auto: short readings until two in a row agree within 1 % of Y (or 0.02 cd/m^2 on
// dark patches, where the noise of a short reading is larger), at most kMostGlances of them.
constexpr double kAgreeFraction = 0.01;
constexpr double kAgreeFloor = 0.02;
constexpr uint32_t kMostGlances = 20;

struct SettleTaken {
  double milliseconds = 0.0;
  uint32_t readings = 0;
  // Stays true for a fixed wait, which has no readings to compare.
  bool agreed = true;
};

// A fixed settle only sleeps and never calls `glance`. An automatic one compares each reading with
// the one just before it: 10.0, 10.5, 10.45 stops at the third, since 0.05 is within 1 % of 10.45,
// while the earlier step of 0.5 was not. When the limit of readings is reached first, `agreed`
// stays false and the caller still gets a result.
SettleTaken settle(const Settle& how, const std::function<double()>& glance) {
  auto start = std::chrono::steady_clock::now();
  SettleTaken s;
  if (!how.automatic) {
    std::this_thread::sleep_for(Millis(how.milliseconds));
  } else {
    double last = glance();
    s.readings = 1;
    s.agreed = false;
    while (!s.agreed && s.readings < kMostGlances) {
      double y = glance();
      ++s.readings;
      // The two limits meet at Y = 2: below it the fixed 0.02 decides, above it the 1 %.
      s.agreed = std::fabs(y - last) <= std::max(kAgreeFloor, kAgreeFraction * std::fabs(y));
      last = y;
    }
  }
  s.milliseconds = Millis(std::chrono::steady_clock::now() - start).count();
  return s;
}

Json levels(const std::array<int, 3>& rgb) {
  return Json{rgb[0], rgb[1], rgb[2]};
}

}  // namespace

// The try stands before the member initialisers so that a ServerError from constructing server_
// also reaches the handler below.
SessionPatches::SessionPatches(const PatternSettings& settings, Report& report) try
    : settings_(settings), server_(settings.server) {
  Json fact;
  fact["url"] = server_.url();
  fact["reachable_from_network"] = settings.listenGiven;
  report.fact("pattern", fact);
  std::fprintf(stderr, "tqsense-cli: open %s on the screen to measure and press Start\n",
               server_.url().c_str());
  if (settings.listenGiven) {
    std::fprintf(stderr,
                 "tqsense-cli: the page is served to the network at %s:%u: anyone there who "
                 "learns its address can see the patches and drive the page\n",
                 settings.server.host.c_str(), static_cast<unsigned>(settings.server.port));
  }
  std::fflush(stderr);
} catch (const pattern::ServerError& e) {
  throw Failure(std::string("the pattern window cannot start: ") + e.what(), kExitFailed);
}

Json SessionPatches::patch(const std::vector<std::string>& words,
                           const std::function<double()>& glance) {
  // Parsed before the count goes up, so words that are refused do not shift the insertions.
  PatchCommand c = parsePatchCommand(words, settings_.settle);
  Json reply;
  try {
    ++patches_;
    const std::optional<Insertion>& insert = settings_.insertion;
    // The first patch never has an insertion before it; with `every` at 3 the grey comes before
    // patches 4, 7 and 10.
    if (insert && patches_ > 1 && (patches_ - 1) % insert->every == 0) {
      pattern::Patch grey;
      grey.rgb = {insert->level, insert->level, insert->level};
      // The grey takes the video range of the patch it precedes.
      grey.videoLegal = c.patch.videoLegal;
      pattern::Painted p = server_.show(grey);
      std::this_thread::sleep_for(std::chrono::duration<double>(insert->seconds));
      Json inserted;
      inserted["seq"] = p.sequence;
      inserted["level"] = insert->level;
      inserted["seconds"] = insert->seconds;
      reply["inserted"] = inserted;
    }
    pattern::Painted p = server_.show(c.patch);
    server_.setStatus("settling");
    // Runs after show has returned, so settle_ms leaves out the time of painting, which
    // acknowledge_ms tells.
    SettleTaken s = settle(c.settle, glance);
    reply["seq"] = p.sequence;
    reply["rgb"] = levels(c.patch.rgb);
    reply["painted"] = levels(p.rgb);
    reply["background"] = levels(pattern::paintedBackground(c.patch));
    reply["window"] = c.patch.windowPercent;
    reply["at"] = c.patch.position ? Json(*c.patch.position) : Json();
    reply["legal"] = c.patch.videoLegal;
    reply["acknowledge_ms"] = Millis(p.acknowledged - p.sent).count();
    reply["settle"] = c.settle.automatic ? Json("auto") : Json(c.settle.milliseconds);
    reply["settle_ms"] = s.milliseconds;
    if (c.settle.automatic) {
      reply["settle_readings"] = s.readings;
      reply["settled"] = s.agreed;
    }
  } catch (const pattern::NotPainted& e) {
    throw Failure(e.what(), kExitFailed);
  }
  server_.setStatus("ready to read");
  return reply;
}

}  // namespace cli
