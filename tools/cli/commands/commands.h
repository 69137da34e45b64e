// The commands, one table: what main runs for the command line's command, whether it needs the
// instrument started, and what it prints. Each puts its readings into the report and throws
// Failure (or UsageError) when it cannot go on.
#pragma once

#include <string>

#include "command_line/options.h"
#include "line/instrument.h"
#include "output/report.h"

namespace cli {

struct Command {
  const char* name;      // as the command line gives it; eeprom's as eeprom-dump and so on
  bool needsInstrument;  // ports, report and ccmx-make run without the instrument
  bool measures;         // its readings are summed up at the end
  bool live;             // session and contrast: readings on request
  // `instrument` is null exactly when needsInstrument is false.
  void (*run)(const Plan& plan, const Instrument* instrument, Report& report);
};

// The command of that name, or nullptr.
const Command* findCommand(const std::string& name);

// info: model code, calibration version and serial number.
void runInfo(const Plan& plan, const Instrument& instrument, Report& report);
// rate, xyz and xyz-linear, raw, readings and free, each with --repeat.
void runRate(const Plan& plan, const Instrument& instrument, Report& report);
void runXyz(const Plan& plan, const Instrument& instrument, Report& report);
void runRaw(const Plan& plan, const Instrument& instrument, Report& report);
void runReadings(const Plan& plan, const Instrument& instrument, Report& report);
void runFree(const Plan& plan, const Instrument& instrument, Report& report);
// session: readings on request until quit, the end of the input or Ctrl-C.
void runSession(const Plan& plan, const Instrument& instrument, Report& report);
// contrast: a reading of white, then of black, and their ratio.
void runContrast(const Plan& plan, const Instrument& instrument, Report& report);
// eeprom dump, write and restore.
void runEepromDump(const Plan& plan, const Instrument& instrument, Report& report);
void runEepromWrite(const Plan& plan, const Instrument& instrument, Report& report);
void runEepromRestore(const Plan& plan, const Instrument& instrument, Report& report);
// ports: needs no instrument.
void runPorts(Report& report);
// verify: the patches shown and read, the run file written, the results reported.
void runVerify(const Plan& plan, const Instrument& instrument, Report& report);
// calibrate: curves that bring the greys to the target, measured through and refined.
void runCalibrate(const Plan& plan, const Instrument& instrument, Report& report);
// profile: the ICC display profile (and a 3D LUT) of what is measured through the curves.
void runProfile(const Plan& plan, const Instrument& instrument, Report& report);
// uniformity: the cells of a grid lit one by one, each compared with the centre.
void runUniformity(const Plan& plan, const Instrument& instrument, Report& report);
// report and ccmx make: from files alone, no session.
void runReport(const Plan& plan, Report& report);
void runCcmxMake(const Plan& plan, Report& report);

}  // namespace cli
