// The pattern window: a web page served on this computer that shows one patch at a time and
// says when each is painted. Its only interface is show(): "show patch N and tell me when it is
// painted"; the pacing (settle, insertion, re-reads) belongs to whoever calls it. It can also
// ask the person at the screen to go on (a Continue button) and say when they have.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli::pattern {

// What the page shows. Levels are 8-bit RGB, 0 to 255.
struct Patch {
  std::array<int, 3> rgb{{255, 255, 255}};
  // The window's share of the screen area, above 0 to 100, of the screen's own shape.
  double windowPercent = 100.0;
  // Where the window sits in the room the screen leaves around it, as fractions of that room
  // (0, 0: the top left corner; 1, 1: the bottom right); centred when not given.
  std::optional<std::array<double, 2>> position;
  int background = 0;  // the grey level around the window, 0 to 255
  // Per channel, outputs 0 to 1 at equally spaced inputs from 0 to 1, interpolated linearly (a
  // calibration's curves); an empty channel passes its level as it is.
  std::array<std::vector<double>, 3> curves{};
  // Video-legal levels: 0 to 255 are sent as 16 to 235, after the curves.
  bool videoLegal = false;
};

// The 8-bit levels the page paints for the patch's window and for its background: the curves
// (which apply to the whole screen), then the legal range, each rounded to the nearest level.
std::array<int, 3> paintedLevels(const Patch& patch);
std::array<int, 3> paintedBackground(const Patch& patch);

// How far the white on the screen is from its target, for the page's bars while a person sets
// the monitor's own controls (calibrate --adjust).
struct Adjustment {
  uint32_t reading = 0;                   // 1 for the first reading, then one more each
  double luminance = 0.0;                 // the white's, cd/m^2
  double luminanceOffPercent = 0.0;       // from the target's luminance
  std::array<double, 3> rgbOffPercent{};  // red, green and blue, in the display's primaries
  std::string targetWhite;                // the target white as it was given (D65, 6500K, x,y)
  std::optional<double> targetLuminance;  // cd/m^2; none: the display's own (native)
};

using Clock = std::chrono::steady_clock;

// A patch the page has painted.
struct Painted {
  uint32_t sequence = 0;           // 1 for the first patch of the run, then one more each
  std::array<int, 3> rgb{};        // as painted (paintedLevels)
  Clock::time_point sent;          // when it went to the page
  Clock::time_point acknowledged;  // when the page said it was on the screen
};

// A patch that no page painted in time; the message names it.
struct NotPainted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The server could not start (the address is taken or cannot be used); the message says why.
struct ServerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ServerSettings {
  // The address to listen on; 127.0.0.1 unless the screen is another device's (a phone, a TV),
  // which any device on that network may then reach, token in hand.
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  // How long show() waits for a page to connect (and to reconnect after a drop), and then for
  // the page to acknowledge the patch once it has it.
  std::chrono::milliseconds connectBound{std::chrono::minutes(5)};
  std::chrono::milliseconds acknowledgeBound{std::chrono::seconds(5)};
  // Polled while show() waits: true ends the wait (Ctrl-C while no page is open).
  std::function<bool()> stopWaiting;
};

class PatternServer {
 public:
  // Listens at once; throws ServerError when it cannot.
  explicit PatternServer(const ServerSettings& settings);
  ~PatternServer();
  PatternServer(const PatternServer&) = delete;
  PatternServer& operator=(const PatternServer&) = delete;

  // The address to open on the screen being measured, with the run's token.
  std::string url() const;

  // Shows the patch as the next in sequence and returns once the page has painted it: a page
  // that reconnects is shown the same patch again. Throws NotPainted, naming the patch, when no
  // page connects or acknowledges within the bounds.
  Painted show(const Patch& patch);

  // A line of the run's state for the page's corner ("patch 12 of 100").
  void setStatus(const std::string& text);

  // The latest adjustment, drawn as bars over the patch being shown (and gone with it).
  void setAdjustment(const Adjustment& adjustment);

  // A question for the person at the screen, shown over the patch with a Continue button
  // (replacing the one before); returns its number, for answered().
  uint32_t ask(const std::string& text);
  // Waits up to `bound` for the page's Continue on question `id`; true once it came.
  bool answered(uint32_t id, std::chrono::milliseconds bound);
  // Takes the question off the page (answered elsewhere).
  void withdraw();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cli::pattern
