// The command line: links, output format, one command and its settings, every number checked
// before the instrument is started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "colour.h"

namespace cli {

enum class Format { kText, kJson, kCsv };

struct LinkChoice {
  std::string simPreset;  // --sim PRESET
  bool realTime = false;  // --real-time
  std::string port;       // --port PATH
};

// How long one measurement lasts: frame periods of the display, microseconds (free-running) or
// seconds, converted once the refresh rate is known.
struct Duration {
  std::optional<uint32_t> count;  // FRAMES, or MICROS for free
  std::optional<double> seconds;  // --seconds
};

struct MeasureSettings {
  Duration duration;
  uint32_t repeat = 1;
  double intervalSeconds = 0.0;
  std::optional<double> refreshHz;  // --refresh: detection skipped
  bool adaptive = false;
  double maxSeconds = 10.0;  // --adaptive's longest measurement
  std::optional<Xyz> white;  // --white
  bool whiteFromFirst = false;
  std::optional<Ccmx> ccmx;
};

struct EepromSettings {
  uint32_t address = 0;  // dump: first address; write: the address; restore: --at
  uint32_t count = 0;    // dump: bytes
  uint32_t value = 0;    // write
  std::string file;      // dump --out, restore FILE
  bool force = false;
  std::string backupDir = ".";
};

struct Plan {
  enum Exit { kRun, kDone };  // kDone: --help, --version or --presets already printed
  Exit exit = kRun;
  // info, rate, xyz, xyz-linear, readings, free, raw, eeprom-dump, eeprom-write, eeprom-restore
  std::string command;
  LinkChoice link;
  Format format = Format::kText;
  MeasureSettings measure;
  EepromSettings eeprom;
};

// Throws UsageError for anything that cannot run; prints help, the version or the presets
// itself.
Plan parseCommandLine(int argc, char** argv);

}  // namespace cli
