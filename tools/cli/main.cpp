// tqsense-cli: starts the instrument over the kernel driver, a serial port or the simulated
// instrument, runs one command and shuts it down. Exit statuses are in exit_codes.h.
#include <cerrno>
#include <cstdio>
#include <exception>

#include "command_line/numbers.h"
#include "command_line/options.h"
#include "commands/commands.h"
#include "line/instrument.h"
#include "line/interrupt.h"
#include "line/line.h"
#include "line/serial_port.h"
#include "output/errors.h"
#include "output/exit_codes.h"
#include "output/progress.h"
#include "output/report.h"
#include "platform/platform.h"
#include "tqsim/simulator.h"

namespace cli {
namespace {

constexpr double kDrainMarginSeconds = 0.5;

void say(const std::string& text) {
  std::fprintf(stderr, "tqsense-cli: %s\n", text.c_str());
}

// Runs the plan; the report's outcome and the exit status reflect what happened, also after
// Ctrl-C, which ends the run once the running call has returned.
int run(const Plan& plan) {
  std::unique_ptr<Report> report = Report::create(plan.format, plan.command);
  if (plan.format == Format::kJson)
    interrupt::setQuitOutput([&](int status) { return quitDocument(plan.command, status); });
  RunError error;
  int status = kExitOk;
  std::unique_ptr<Instrument> instrument;
  // The command line names only commands of the table.
  const Command& command = *findCommand(plan.command);
  try {
    if (!command.needsInstrument) {
      command.run(plan, nullptr, *report);
      interrupt::dropQuitOutput();
      report->finish("ok", {}, kExitOk);
      return kExitOk;
    }
    instrument = std::make_unique<Instrument>(plan.link);
    instrument->start(*report);
    command.run(plan, instrument.get(), *report);
    std::string trace = traceFailure();
    if (!trace.empty()) throw Failure(trace, kExitFailed);
  } catch (const PortError& e) {
    error.message = e.what();
    status = kExitNoLink;
  } catch (const Failure& e) {
    error = {e.what(), e.code};
    status = e.exitCode;
  } catch (const UsageError& e) {
    error.message = e.what();
    status = kExitUsage;
  }
  if (command.measures) report->summarize();
  if (interrupt::requested()) {
    if (instrument)
      instrument->finishAfterInterrupt(Progress::remainingOfLastCall() + kDrainMarginSeconds);
    error = {"interrupted by " + interrupt::signalName(), std::nullopt};
    status = interrupt::exitStatus();
  }
  if (!error.message.empty()) say(error.message);
  const char* outcome = status == kExitOk               ? "ok"
                        : interrupt::requested()        ? "interrupted"
                        : status == kExitOutOfTolerance ? "out of tolerance"
                                                        : "failed";
  interrupt::dropQuitOutput();
  report->finish(outcome, error, status);
  return status;
}

Json presetsJson() {
  Json list = Json::array();
  for (const tqsim::Display& d : tqsim::presets()) {
    Json p;
    p["name"] = d.name;
    p["description"] = d.description;
    p["X"] = d.xyz.x;
    p["Y"] = d.xyz.y;
    p["Z"] = d.xyz.z;
    list.push_back(p);
  }
  return list;
}

// --help, --version and --presets: their text, or in JSON a document of the usual shape.
int show(const Plan& plan, Format format) {
  const char* what = plan.exit == Plan::kHelp      ? "help"
                     : plan.exit == Plan::kVersion ? "version"
                                                   : "presets";
  if (format == Format::kJson) {
    std::unique_ptr<Report> report = Report::create(format, what);
    if (plan.exit == Plan::kPresets) {
      report->fact("presets", presetsJson());
    } else {
      report->fact("text", plan.shown);
    }
    report->finish("ok", {}, kExitOk);
    return kExitOk;
  }
  if (plan.exit != Plan::kPresets) {
    std::fputs(plan.shown.c_str(), stdout);
    return kExitOk;
  }
  for (const tqsim::Display& d : tqsim::presets()) {
    std::printf("%-20s %s (X %.2f, Y %.2f, Z %.2f)\n", d.name.c_str(), d.description.c_str(),
                d.xyz.x, d.xyz.y, d.xyz.z);
  }
  return kExitOk;
}

// A command line that cannot run: the sentence on stderr and, in JSON, the document on stdout.
int refuse(const std::string& message, Format format) {
  say(message + " (see --help)");
  if (format == Format::kJson)
    Report::create(format, "")->finish("failed", {message, {}}, kExitUsage);
  return kExitUsage;
}

// Results that did not reach stdout (a full disk, a closed stdout) fail the run, with a message
// unless the run's own error already said so.
int checkOutput(int status) {
  int error = untoldOutputError();
  if (error == 0) return status;
  say(outputFailure(error));
  return status == kExitOk ? kExitFailed : status;
}

}  // namespace
}  // namespace cli

int main(int argc, char** argv) {
  using namespace cli;
  // Line by line even into a pipe or a file, so that what was measured is there if the run ends.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  guardStandardStreams();
  interrupt::install();
  Progress::enableOnTerminal();
  Format format = requestedFormat(argc, argv);
  int status = kExitOk;
  try {
    Plan plan = parseCommandLine(argc, argv);
    status = plan.exit == Plan::kRun ? run(plan) : show(plan, format);
  } catch (const UsageError& e) {
    status = refuse(e.what(), format);
  } catch (const std::exception& e) {
    say(e.what());
    if (format == Format::kJson)
      Report::create(format, "")->finish("failed", {e.what(), {}}, kExitFailed);
    status = kExitFailed;
  }
  return checkOutput(status);
}
