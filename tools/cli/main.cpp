// tqsense-cli: starts the instrument over the kernel driver, a serial port or the simulated
// instrument, runs one command and shuts it down. Exit statuses are in exit_codes.h.
#include <cstdio>
#include <exception>

#include "commands.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "numbers.h"
#include "options.h"
#include "progress.h"
#include "report.h"
#include "serial_port.h"
#include "session.h"

namespace cli {
namespace {

constexpr double kDrainMarginSeconds = 0.5;

void say(const std::string& text) {
  std::fprintf(stderr, "tqsense-cli: %s\n", text.c_str());
}

void runCommand(const Plan& plan, Session& session, Report& report) {
  DeviceInfo info = session.start(report);
  if (plan.command == "info") {
    runInfo(info, report);
  } else if (plan.command.rfind("eeprom-", 0) == 0) {
    runEeprom(plan, info, report);
  } else {
    runMeasurement(plan, session, report);
  }
}

// Runs the plan; the report's outcome and the exit status reflect what happened, also after
// Ctrl-C, which ends the run once the running call has returned.
int run(const Plan& plan) {
  std::unique_ptr<Report> report = Report::create(plan.format, plan.command);
  std::string error;
  int status = kExitOk;
  std::unique_ptr<Session> session;
  try {
    session = std::make_unique<Session>(plan.link);
    runCommand(plan, *session, *report);
  } catch (const PortError& e) {
    error = e.what();
    status = kExitNoLink;
  } catch (const Failure& e) {
    error = e.what();
    status = e.exitCode;
  } catch (const UsageError& e) {
    error = e.what();
    status = kExitUsage;
  }
  bool measuring = plan.command != "info" && plan.command.rfind("eeprom-", 0) != 0;
  if (measuring) report->summarize();
  if (interrupt::requested()) {
    if (session)
      session->finishAfterInterrupt(Progress::remainingOfLastCall() + kDrainMarginSeconds);
    error = "interrupted by Ctrl-C";
    status = kExitInterrupted;
  }
  if (!error.empty()) say(error);
  const char* outcome = status == kExitOk            ? "ok"
                        : status == kExitInterrupted ? "interrupted"
                                                     : "failed";
  report->finish(outcome, error, status);
  return status;
}

}  // namespace
}  // namespace cli

int main(int argc, char** argv) {
  using namespace cli;
  // Line by line even into a pipe or a file, so that what was measured is there if the run ends.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  interrupt::install();
  Progress::enableOnTerminal();
  try {
    Plan plan = parseCommandLine(argc, argv);
    if (plan.exit == Plan::kDone) return kExitOk;
    return run(plan);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tqsense-cli: %s (see --help)\n", e.what());
    return kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tqsense-cli: %s\n", e.what());
    return kExitFailed;
  }
}
