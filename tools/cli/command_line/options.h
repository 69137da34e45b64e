// The command line: links, output format, one command and its settings, every number checked
// before the instrument is started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line/calibrate_settings.h"
#include "command_line/pattern_settings.h"
#include "command_line/spot_settings.h"
#include "command_line/uniformity_settings.h"
#include "command_line/verify_settings.h"
#include "input/ccmx.h"
#include "readings/colour_names.h"

namespace cli {

// For a person at a terminal, kLive prints readings as they come (session, contrast) and kWatch
// redraws one block (--watch); kJsonLines prints one JSON object a line for programs.
enum class Format { kText, kJson, kCsv, kLive, kWatch, kJsonLines };

struct LinkChoice {
  std::string simPreset;  // --sim PRESET
  bool realTime = false;  // --real-time
  std::string port;       // --port PATH
  std::string trace;      // --trace FILE
  bool usb = false;       // --usb: the driver link, which is USB on Linux
  std::string usbIds;     // --usb VID:PID[,secondary=VID:PID]; empty: TQSENSE_USB as it is
};

// How long one measurement lasts: frame periods of the display, microseconds (free-running) or
// seconds, converted once the refresh rate is known.
struct Duration {
  std::optional<uint32_t> count;  // FRAMES, or MICROS for free
  std::optional<double> seconds;  // --seconds
};

// How the display's light is taken: its refresh rate detected, with steady light measured at
// 60 Hz (auto); a refreshing display whose rate must be found (refresh); steady light, without
// detection (steady).
enum class RefreshMode { kAuto, kRefresh, kSteady };

struct MeasureSettings {
  Duration duration;
  uint32_t repeat = 1;  // 0: until Ctrl-C (--watch)
  double intervalSeconds = 0.0;
  std::optional<double> refreshHz;  // --refresh: detection skipped
  RefreshMode refreshMode = RefreshMode::kAuto;
  std::string refreshModeFrom;  // "--refresh-mode", "the CCMX file" or empty for the default
  bool adaptive = false;
  double maxSeconds = 10.0;          // --adaptive's longest measurement
  std::optional<double> minSeconds;  // --adaptive's shortest, above the default length
  std::optional<Xyz> white;          // --white
  bool whiteFromFirst = false;
  std::optional<Ccmx> ccmx;
};

// The instrument's calibration memory: 64 KiB, addresses 0 to 0xFFFF.
constexpr uint32_t kMemoryBytes = 0x10000;
// Addresses 0 to 511 hold the calibration.
constexpr uint32_t kCalibrationBytes = 512;

// Whether a write at `address` changes the calibration region: a write also rewrites the byte
// after it, so one at 0xFFFF rewrites address 0 too. The one rule for eeprom write and restore.
constexpr bool writeTouchesCalibration(uint32_t address) {
  return address < kCalibrationBytes || address == kMemoryBytes - 1;
}

struct EepromSettings {
  uint32_t address = 0;        // dump: first address; write: the address; restore: --at
  bool atGiven = false;        // restore: --at was given
  uint32_t count = 0;          // dump: bytes
  uint32_t value = 0;          // write
  std::string file;            // dump --out, restore FILE
  std::vector<uint8_t> image;  // restore: the file's bytes, read before the instrument starts
  bool force = false;
  bool otherUnit = false;  // restore: an image of another unit
  bool dryRun = false;     // write, restore: show the changes, write nothing
  std::string backupDir;   // empty: the per-user folder (backupFolder())
};

struct Plan {
  // Anything but kRun: nothing to run, only `shown` (or the presets) to print.
  enum Exit { kRun, kHelp, kVersion, kPresets };
  Exit exit = kRun;
  std::string shown;  // the text of --help or --version
  // info, rate, xyz, xyz-linear, readings, free, raw, session, contrast, eeprom-dump,
  // eeprom-write, eeprom-restore, ports, verify, report, ccmx-make, calibrate, profile,
  // uniformity
  std::string command;
  LinkChoice link;
  Format format = Format::kText;
  MeasureSettings measure;
  SpotSettings spot;
  EepromSettings eeprom;
  VerifySettings verify;
  ReportSettings report;
  CcmxMakeSettings ccmxMake;
  CalibrateSettings calibrate;
  ProfileSettings profile;
  UniformitySettings uniformity;
  PatternSettings pattern;  // session, verify, calibrate, profile, uniformity: the pattern window
};

// Throws UsageError for anything that cannot run, naming it.
Plan parseCommandLine(int argc, char** argv);

// The format asked for, found before the command line is parsed, so that a command line that
// cannot be parsed is still answered in it.
Format requestedFormat(int argc, char** argv);

}  // namespace cli
