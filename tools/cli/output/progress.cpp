#include "output/progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kShowAfterSeconds = 1.0;
constexpr double kRedrawSeconds = 0.1;
constexpr int kBarWidth = 30;  // at most; narrower when the terminal is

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

// The line is blanked as far as the last draw reached, never past the terminal's last column:
// a character there would wrap to a new line.
void draw(const std::string& text, size_t columns) {
  std::string line = "\r" + text;
  size_t blank = std::min(display.drawnWidth, columns);
  if (text.size() < blank) line.append(blank - text.size(), ' ');
  line += "\r" + text;
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  display.drawnWidth = text.size();
}

// Label, bar and times in at most `columns` characters: the bar narrows first, then the label is
// cut.
std::string barText(double elapsed, size_t columns) {
  double fraction = display.expected > 0 ? std::min(1.0, elapsed / display.expected) : 1.0;
  char times[64];
  if (elapsed <= display.expected) {
    std::snprintf(times, sizeof times, "%5.1f s of %.1f s", elapsed, display.expected);
  } else {
    std::snprintf(times, sizeof times, "%5.1f s, expected %.1f s: still waiting", elapsed,
                  display.expected);
  }
  std::string label = display.label;
  size_t fixed = label.size() + 4 + std::strlen(times);  // " [" and "] "
  int width = static_cast<int>(std::min<size_t>(kBarWidth, columns > fixed ? columns - fixed : 0));
  if (width < 5) {
    std::string text = label + " " + times;
    return text.size() <= columns ? text : text.substr(0, columns);
  }
  int filled = static_cast<int>(fraction * width + 0.5);
  return label + " [" + std::string(filled, '#') + std::string(width - filled, '.') + "] " + times;
}

// The columns a line may fill: one fewer than the terminal has, asked at each draw so that the
// bar follows a resize; unlimited when the terminal does not say.
size_t usableColumns() {
  int columns = terminalColumns(stderr);
  return columns > 1 ? static_cast<size_t>(columns - 1) : std::string::npos;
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
  size_t columns = usableColumns();
  draw(barText(elapsed, columns), columns);
}

void Progress::end() {
  if (display.enabled && display.drawnWidth > 0) draw("", usableColumns());
  display.running = false;
  display.drawnWidth = 0;
  display.remainingAtEnd = std::max(0.0, display.expected - secondsSince(display.start));
}

double Progress::remainingOfLastCall() {
  return display.remainingAtEnd;
}

}  // namespace cli
