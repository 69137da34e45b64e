// The instrument over its link (the simulator in process, a serial port or the driver): its
// start-up, the outcome of each library call as a sentence, and the shut-down.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "command_line/options.h"
#include "line/line.h"
#include "output/errors.h"
#include "output/exit_codes.h"
#include "output/report.h"
#include "tqsense/tqsense.h"
#include "tqsim/simulator.h"

namespace cli {

// A step that cannot go on; main prints the sentence and exits with `exitCode`.
struct Failure : std::runtime_error {
  Failure(const std::string& what, int exit, std::optional<ErrorCode> why = std::nullopt)
      : std::runtime_error(what), exitCode(exit), code(why) {}
  int exitCode;
  std::optional<ErrorCode> code;  // the library's or the system's, when a call failed
};

// How the last library call went.
struct Outcome {
  enum Kind { kOk, kWarning, kError };
  Kind kind = kOk;
  std::string message;            // empty when kOk
  std::optional<ErrorCode> code;  // what TQ_GetDetailedError reported, unless kOk
};

// Call before a library call; then outcomeOf(its result) tells what happened, naming what the
// tool saw on the line when the library only saw a status.
void beginCall();
Outcome outcomeOf(uint8_t result);
// The outcome, with a Failure thrown for an error: "`what` failed: <why>".
Outcome check(uint8_t result, const std::string& what);

class Instrument {
 public:
  // Opens the port or creates the simulator; throws PortError when the port cannot be used.
  explicit Instrument(const LinkChoice& link);
  ~Instrument();
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  // Starts the instrument and reports the link and the device; throws Failure.
  DeviceInfo start(Report& report);
  // What start() found, and the link as reported.
  const DeviceInfo& device() const { return info_; }
  Json linkJson() const;
  // The simulated instrument, for its true values; nullptr on other links.
  const tqsim::Simulator* simulator() const { return simulator_.get(); }
  // After Ctrl-C: shuts down, then waits up to `seconds` (5 to 18) for the reply that the
  // instrument may still send to the interrupted request, and drops it.
  void finishAfterInterrupt(double seconds);

 private:
  void settle();

  LinkChoice link_;
  DeviceInfo info_{};
  std::unique_ptr<tqsim::Simulator> simulator_;
  std::unique_ptr<Line> line_;
};

// The serial number as text: printable ASCII as it is, other bytes as \xHH.
std::string serialText(const DeviceInfo& info);
// Model code, calibration version and serial number.
Json deviceJson(const DeviceInfo& info);

}  // namespace cli
