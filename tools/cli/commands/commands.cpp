// The command table.
#include "commands/commands.h"

#include <algorithm>
#include <iterator>

namespace cli {
namespace {

// The entry of a command that runs on the started instrument.
template <void (*Run)(const Plan&, const Instrument&, Report&)>
void onInstrument(const Plan& plan, const Instrument* instrument, Report& report) {
  // The pointer is dereferenced unchecked, so whoever calls an entry made by this template must
  // pass a started instrument.
  Run(plan, *instrument, report);
}

// The entry of a command that needs no instrument.
template <void (*Run)(const Plan&, Report&)>
void withoutInstrument(const Plan& plan, const Instrument*, Report& report) {
  Run(plan, report);
}

// Written by hand because runPorts takes no plan and so doesn't fit withoutInstrument.
void ports(const Plan&, const Instrument*, Report& report) {
  runPorts(report);
}

// The first flag is true in exactly the rows that use onInstrument; keep the two in step when
// adding a command, since that wrapper needs an instrument. xyz and xyz-linear share runXyz, which
// can tell them apart only by what the plan holds.
const Command kCommands[] = {
    {"info", true, false, false, onInstrument<runInfo>},
    {"rate", true, true, false, onInstrument<runRate>},
    {"xyz", true, true, false, onInstrument<runXyz>},
    {"xyz-linear", true, true, false, onInstrument<runXyz>},
    {"session", true, true, true, onInstrument<runSession>},
    {"contrast", true, true, true, onInstrument<runContrast>},
    {"readings", true, true, false, onInstrument<runReadings>},
    {"raw", true, true, false, onInstrument<runRaw>},
    {"free", true, true, false, onInstrument<runFree>},
    {"eeprom-dump", true, false, false, onInstrument<runEepromDump>},
    {"eeprom-write", true, false, false, onInstrument<runEepromWrite>},
    {"eeprom-restore", true, false, false, onInstrument<runEepromRestore>},
    {"verify", true, false, false, onInstrument<runVerify>},
    {"calibrate", true, false, false, onInstrument<runCalibrate>},
    {"profile", true, false, false, onInstrument<runProfile>},
    {"uniformity", true, false, false, onInstrument<runUniformity>},
    {"ports", false, false, false, ports},
    {"report", false, false, false, withoutInstrument<runReport>},
    {"ccmx-make", false, false, false, withoutInstrument<runCcmxMake>},
};

}  // namespace

// Null means an unknown name. Otherwise the result points into the static table, so it stays valid
// and must not be freed.
const Command* findCommand(const std::string& name) {
  // The match is exact and the first row wins, so a second row with the same name would never be
  // found.
  auto found = std::find_if(std::begin(kCommands), std::end(kCommands),
                            [&](const Command& c) { return name == c.name; });
  return found == std::end(kCommands) ? nullptr : found;
}

}  // namespace cli
