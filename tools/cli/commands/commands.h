// The commands, run in a started session; each puts its readings into the report and throws
// Failure (or UsageError) when it cannot go on.
#pragma once

#include "command_line/options.h"
#include "line/instrument.h"
#include "output/report.h"

namespace cli {

void runInfo(const DeviceInfo& info, Report& report);
// rate, xyz, xyz-linear, readings, free and raw, with --repeat.
void runMeasurement(const Plan& plan, const Instrument& instrument, Report& report);
// session: readings on request until quit, the end of the input or Ctrl-C.
void runSession(const Plan& plan, const Instrument& instrument, Report& report);
// contrast: a reading of white, then of black, and their ratio.
void runContrast(const Plan& plan, const Instrument& instrument, Report& report);
// eeprom-dump, eeprom-write and eeprom-restore.
void runEeprom(const Plan& plan, const DeviceInfo& info, Report& report);
// ports: needs no session.
void runPorts(Report& report);
// verify: the patches shown and read, the run file written, the results reported.
void runVerify(const Plan& plan, const Instrument& instrument, Report& report);
// report and ccmx make: from files alone, no session.
void runReport(const Plan& plan, Report& report);
void runCcmxMake(const Plan& plan, Report& report);

}  // namespace cli
