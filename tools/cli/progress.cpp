/*
 * Draws a one-line progress bar on standard error while a call of known expected length runs. One
 * Display holds the state for the whole process, so only one call can be shown at a time: begin
 * records its label and start, repeated ticks redraw the line, and end erases it. Nothing is drawn
 * until enableOnTerminal has found a terminal, but the timing is kept regardless, so
 * remainingOfLastCall works without one.
 */
#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kShowAfterSeconds = 1.0;
constexpr double kRedrawSeconds = 0.1;
constexpr int kBarWidth = 30;

struct Display {
  bool enabled = false;
  bool running = false;
  std::string label;
  double expected = 0.0;
  Clock::time_point start;
  Clock::time_point lastDrawn;
  size_t drawnWidth = 0;  // characters on the line, to be blanked by the next draw
  double remainingAtEnd = 0.0;
};

Display display;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Spaces cover what a longer earlier text left behind: after 50 characters, a text of 40 gets 10.
// The second carriage return and copy put the cursor right after the text.
void draw(const std::string& text) {
  std::string line = "\r" + text;
  if (text.size() < display.drawnWidth) line.append(display.drawnWidth - text.size(), ' ');
  line += "\r" + text;
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  display.drawnWidth = text.size();
}

std::string barText(double elapsed) {
  // The cap at 1.0 keeps filled within 30, so the count of dots cannot go negative in an overrun.
  // At 2 s of 4 s, 0.5 * 30 + 0.5 truncates to 15 marks. An expected time of 0 shows a full bar
  // instead of dividing by it.
  double fraction = display.expected > 0 ? std::min(1.0, elapsed / display.expected) : 1.0;
  int filled = static_cast<int>(fraction * kBarWidth + 0.5);
  char times[64];
  if (elapsed <= display.expected) {
    std::snprintf(times, sizeof times, "%5.1f s of %.1f s", elapsed, display.expected);
  } else {
    std::snprintf(times, sizeof times, "%5.1f s, expected %.1f s: still waiting", elapsed,
                  display.expected);
  }
  return display.label + " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') +
         "] " + times;
}

}  // namespace

void Progress::enableOnTerminal() {
  display.enabled = isTerminal(stderr);
}

void Progress::begin(const std::string& label, double expectedSeconds) {
  display.running = true;
  display.label = label;
  display.expected = expectedSeconds;
  display.start = Clock::now();
  display.lastDrawn = display.start;
}

void Progress::tick() {
  if (!display.enabled || !display.running) return;
  double elapsed = secondsSince(display.start);
  if (elapsed < kShowAfterSeconds || secondsSince(display.lastDrawn) < kRedrawSeconds) return;
  display.lastDrawn = Clock::now();
  draw(barText(elapsed));
}

void Progress::end() {
  // A call too short to have been drawn has width 0, so end writes nothing for it.
  if (display.enabled && display.drawnWidth > 0) draw("");
  display.running = false;
  display.drawnWidth = 0;
  // A call expected to take 5 s that ends after 3.2 s leaves 1.8; an overrun leaves 0.
  display.remainingAtEnd = std::max(0.0, display.expected - secondsSince(display.start));
}

double Progress::remainingOfLastCall() {
  return display.remainingAtEnd;
}

}  // namespace cli
