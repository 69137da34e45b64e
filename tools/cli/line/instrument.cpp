/*
 * Opens the chosen link, starts the library over it and turns each call's result into a sentence
 * or a Failure. The constructor fills line_ for the simulator or a serial port and leaves it empty
 * for the driver link, which later code uses to tell the links apart. start() first settles a
 * serial port and then runs the library's start-up. beginCall() goes before a library call and
 * outcomeOf() or check() after it, because they share the line fault recorded by the serial
 * callbacks. After Ctrl-C, finishAfterInterrupt() shuts the library down before it uses the line
 * itself.
 */
#include "line/instrument.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "command_line/numbers.h"
#include "line/driver_link.h"
#include "line/interrupt.h"
#include "line/serial_port.h"
#include "line/sim_line.h"
#include "output/errors.h"
#include "output/progress.h"

namespace cli {
namespace {

constexpr double kStartupSeconds = 1.0;

Json linkFact(const LinkChoice& link) {
  Json fact;
  if (!link.simPreset.empty()) {
    fact["kind"] = "simulator";
    fact["preset"] = link.simPreset;
    fact["real_time"] = link.realTime;
  } else if (!link.port.empty()) {
    fact["kind"] = "serial port";
    fact["port"] = link.port;
  } else {
    fact = driverLinkFact(link);
  }
  return fact;
}

}  // namespace

void beginCall() {
  // The line keeps the first fault until it is cleared, so without this a fault of an earlier call
  // would be named as the cause of a later failure.
  clearLineFault();
}

Outcome outcomeOf(uint8_t result) {
  // Only 1 counts as success. With any other result the detailed error decides, and a library code
  // in the warning range gives kWarning instead of kError.
  if (result == 1) return {};
  uint8_t isSystem = 0;
  uint32_t code = TQ_GetDetailedError(&isSystem);
  ErrorCode why{code, isSystem != 0};
  const LineFault& fault = lineFault();
  // A fault seen on the line comes before the library's code, as it says what happened there. It
  // is an error even when the library's code is a warning.
  if (fault.kind != LineFault::kNone) {
    std::string message = describeFault(fault);
    if (!isSystem) message += "; the library reported that " + describeLibraryCode(code);
    return {Outcome::kError, message, why};
  }
  if (isSystem) return {Outcome::kError, "system error: " + describeSystemCode(code), why};
  return {isWarningCode(code) ? Outcome::kWarning : Outcome::kError, describeLibraryCode(code),
          why};
}

Outcome check(uint8_t result, const std::string& what) {
  Outcome outcome = outcomeOf(result);
  if (outcome.kind == Outcome::kError) {
    throw Failure(what + " failed: " + outcome.message, kExitFailed, outcome.code);
  }
  // Warnings come back to the caller like successes, so a caller that cares must look at the kind.
  return outcome;
}

Instrument::Instrument(const LinkChoice& link) : link_(link) {
  if (!link.simPreset.empty()) {
    tqsim::Options options;
    if (link.realTime) options.time = tqsim::TimeMode::kReal;
    // simulator_ is declared before line_, so line_ is destroyed first and the simulator outlives
    // the line made from it.
    simulator_ = tqsim::Simulator::create(link.simPreset, options);
    line_ = simulatorLine(*simulator_);
  } else if (!link.port.empty()) {
    line_ = openSerialPort(link.port);
  }
  if (!link.trace.empty()) {
    try {
      // An exception here leaves the constructor, so the destructor and its TQ_Shutdown() do not
      // run. The members already built still release the port or the simulator.
      traceTo(link.trace);
    } catch (const std::runtime_error& e) {
      throw UsageError(std::string("--trace: ") + e.what());
    }
  }
}

// Before start-up: a reply that an earlier run left on the line (it quit in the middle of a
// request) is dropped, and a line where nothing answers is named as such.
void Instrument::settle() {
  Settled settled;
  {
    ProgressScope progress("waiting for the instrument", kReplySeconds);
    settled = settleLine(*line_, kReplySeconds, kLongestRequestSeconds);
  }
  if (settled.kind == Settled::kInStep) {
    if (settled.staleFrames > 0) {
      std::fprintf(stderr, "tqsense-cli: dropped the late reply of an earlier request on %s\n",
                   link_.port.c_str());
    }
    return;
  }
  std::string why = describeSettled(settled, link_.port);
  std::string users = portUsers(link_.port);
  if (settled.kind == Settled::kSilent && !users.empty()) {
    why += "; it is also open in " + users + ", which may take the instrument's replies";
  }
  // Only kFault carries a system code. The other ways of not getting into step are reported as a
  // timeout, and the true marks the code as a system code.
  ErrorCode code{settled.kind == Settled::kFault ? settled.fault.code : ETIMEDOUT, true};
  throw Failure("start-up failed: " + why, kExitFailed, code);
}

Instrument::~Instrument() {
  TQ_Shutdown();
}

DeviceInfo Instrument::start(Report& report) {
  report.fact("link", linkFact(link_));
  DeviceInfo info{};
  uint8_t started = 0;
  // This runs before beginCall() and throws by itself: settleLine() hands its fault back in its
  // result and does not record it as the line's first fault.
  if (!link_.port.empty()) settle();
  if (!line_) prepareDriverLink(link_);
  beginCall();
  {
    ProgressScope progress("starting the instrument", kStartupSeconds);
    started = line_ ? TQ_StartupComm(&info, attachLine(*line_, link_.port)) : TQ_Startup(&info);
  }
  uint8_t isSystem = 0;
  uint32_t code = TQ_GetDetailedError(&isSystem);
  std::optional<LinkRefusal> refusal;
  // Only the driver link has these refusals. On the other links a system code goes on to
  // outcomeOf(), which can name the fault on the line.
  if (!started && !line_ && isSystem) refusal = driverLinkRefusal(code);
  if (refusal) {
    throw Failure("start-up failed: " + refusal->why + "; " + describeSystemCode(code),
                  refusal->exitCode, ErrorCode{code, true});
  }
  // The instrument's refusal of its configuration has no code of its own: the library fails the
  // start-up with none recorded.
  if (!started && !isSystem && code == 0 && lineFault().kind == LineFault::kNone) {
    throw Failure(
        "start-up failed: the instrument refused its configuration (it did not report itself "
        "configured once the configuration image was sent); switch it off and on and try again",
        kExitFailed, ErrorCode{code, false});
  }
  // A warning fails a start-up as well: the instrument is not started.
  Outcome outcome = outcomeOf(started);
  if (outcome.kind != Outcome::kOk) {
    throw Failure("start-up failed: " + outcome.message, kExitFailed, outcome.code);
  }
  report.fact("device", deviceJson(info));
  // Stored only once start-up has succeeded; until then device() returns a zeroed record.
  info_ = info;
  return info;
}

Json Instrument::linkJson() const {
  return linkFact(link_);
}

void Instrument::finishAfterInterrupt(double seconds) {
  // The library is shut down first, so that it is finished with the line before the probe goes out
  // on it.
  TQ_Shutdown();
  if (!line_) return;
  if (link_.port.empty()) {
    line_->discardInput();  // the simulator in this process drops the replies it still owes
    return;
  }
  // The probe's answer comes right after the reply the instrument still owes, if any.
  double bound = std::min(std::max(seconds, kReplySeconds), kLongestRequestSeconds);
  // The interrupt is still pending here. Without the Defer, waitTick() would return false at once
  // and end the wait for the late reply.
  interrupt::Defer waitForIt;
  // The result is ignored, since the tool is quitting and the wait only serves to clear the line
  // for the next session.
  settleLine(*line_, bound, bound, [bound]() {
    std::fprintf(stderr,
                 "tqsense-cli: waiting up to %.1f s for the instrument to finish the interrupted "
                 "request (Ctrl-C again to quit at once)\n",
                 bound);
  });
}

Json deviceJson(const DeviceInfo& info) {
  Json device;
  device["model"] = info.modelCode;
  device["calibration_version"] = info.calibrationVersion;
  device["serial_number"] = serialText(info);
  return device;
}

std::string serialText(const DeviceInfo& info) {
  std::string text;
  for (uint8_t b : info.serialNumber) {
    // The backslash is escaped too, so that a backslash in the text always begins an escape: the
    // bytes 41 5C 00 become A\x5C\x00.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      text += static_cast<char>(b);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
      text += escaped;
    }
  }
  return text;
}

}  // namespace cli
