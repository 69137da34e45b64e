// tqsense-cli: starts the instrument over the kernel driver, a serial port or the simulated
// instrument, runs the commands given on the command line in order, and shuts it down.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "serial_port.h"
#include "tqsense/tqsense.h"
#include "tqsim/simulator.h"

namespace {

const char kUsage[] =
    "usage: tqsense-cli [--sim PRESET [--real-time] | --port PATH | --driver] COMMAND...\n"
    "\n"
    "Starts the instrument, runs the commands in order and shuts it down.\n"
    "\n"
    "links:\n"
    "  --sim PRESET     the simulated instrument in this process (see --presets)\n"
    "  --real-time      let the simulated instrument take the time a real one takes\n"
    "  --port PATH      a serial port, for example the pseudo-terminal of tqsense-sim\n"
    "  --driver         the kernel driver's device object (the default)\n"
    "  --presets        list the simulator's displays and exit\n"
    "\n"
    "commands:\n"
    "  info                      model code, calibration version and serial number\n"
    "  rate                      measure the display's refresh rate\n"
    "  xyz [FRAMES]              X, Y, Z in cd/m^2 over FRAMES frame periods (default 60)\n"
    "  xyz-linear [FRAMES]       the same without the quadratic correction\n"
    "  readings [FRAMES]         counts and edge times of the eight channels (default 60)\n"
    "  free [MICROS]             free-running readings over MICROS microseconds (default 100000)\n"
    "  raw [FRAMES]              the pulse count of channel 0 (default 60)\n"
    "  eeprom-read ADDR [COUNT]  dump COUNT bytes of calibration memory (default 16)\n"
    "  eeprom-write ADDR VALUE   write one byte of calibration memory\n"
    "\n"
    "xyz, readings and raw measure the refresh rate first when none is known yet.\n"
    "Numbers may be decimal or 0x-prefixed hexadecimal.\n";

// Marks a mistake on the command line: main() answers it with exit status 2 and a pointer to
// --help, other exceptions with 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* codeName(uint32_t code) {
  switch (code) {
    case ERR_NOT_STARTED:
      return "ERR_NOT_STARTED";
    case ERR_BAD_ARGUMENT:
      return "ERR_BAD_ARGUMENT";
    case ERR_NO_REFRESH_RATE:
      return "ERR_NO_REFRESH_RATE";
    case ERR_BAD_REPLY:
      return "ERR_BAD_REPLY";
    case ERR_TIMEOUT:
      return "ERR_TIMEOUT";
    case WARN_ALREADY_STARTED:
      return "WARN_ALREADY_STARTED";
    case WARN_DEVICE_STATUS_1:
      return "WARN_DEVICE_STATUS_1";
    case WARN_DEVICE_STATUS_2:
      return "WARN_DEVICE_STATUS_2";
    case WARN_NO_REFRESH:
      return "WARN_NO_REFRESH";
    default:
      return "unknown code";
  }
}

// The last error as a sentence, for example "ERR_TIMEOUT (0x10006)" or "system code 2".
std::string lastError() {
  uint8_t isSystem = 0;
  // The flag says which numbering the code belongs to; only the library's own codes have names in
  // codeName().
  uint32_t code = TQ_GetDetailedError(&isSystem);
  char text[96];
  if (isSystem) {
    std::snprintf(text, sizeof text, "system or serial-callback code %" PRIu32, code);
  } else {
    std::snprintf(text, sizeof text, "%s (0x%" PRIX32 ")", codeName(code), code);
  }
  return text;
}

bool lastWasWarning() {
  uint8_t isSystem = 0;
  uint32_t code = TQ_GetDetailedError(&isSystem);
  // Library codes from 0x20000 up count as warnings. A system code never does, however large,
  // since its number has another meaning.
  return !isSystem && code >= 0x20000;
}

uint32_t parseNumber(const std::string& text, uint32_t max, const char* what) {
  errno = 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 0);
  // strtoul reports overflow only through errno, stops quietly at the first bad character and
  // accepts a minus sign by wrapping the value, so each is checked here. With max 0xFF, "0x1F"
  // gives 31, while "256", "12ab" and "-1" are refused.
  if (text.empty() || *end != '\0' || errno != 0 || value > max || text[0] == '-') {
    throw UsageError(std::string("bad ") + what + ": " + text);
  }
  return static_cast<uint32_t>(value);
}

// One command of the command line with its numbers, checked before the instrument is started.
struct Step {
  std::string name;
  // Holds a number for every position the command's table entry lists, typed or default, so
  // Session::run() can index it unchecked.
  std::vector<uint32_t> args;
};

// Looks at the first character only. "12ab" therefore counts as a number and parseNumber() rejects
// it as a bad one, rather than it being taken for the next command.
bool isNumber(const std::string& word) {
  return !word.empty() && word[0] >= '0' && word[0] <= '9';
}

// Reads the commands and their numbers, filling in defaults, so that a typo fails before start-up.
std::vector<Step> parseSteps(const std::vector<std::string>& words) {
  // The size of max is how many numbers the command takes. It must equal required plus the size of
  // defaults, or the default lookup below runs out of range: eeprom-read has 1 + 1 = 2.
  struct Shape {
    const char* name;
    int required;
    std::vector<uint32_t> defaults;  // of the optional numbers after the required ones
    std::vector<uint32_t> max;
  };
  const Shape shapes[] = {
      {"info", 0, {}, {}},
      {"rate", 0, {}, {}},
      {"xyz", 0, {60}, {0xFFFF}},
      {"xyz-linear", 0, {60}, {0xFFFF}},
      {"readings", 0, {60}, {0xFFFFFFFF}},
      {"free", 0, {100000}, {0xFFFFFFFF}},
      {"raw", 0, {60}, {0xFFFF}},
      {"eeprom-read", 1, {16}, {0xFFFF, 0x10000}},
      {"eeprom-write", 2, {}, {0xFFFF, 0xFF}},
  };
  std::vector<Step> steps;
  // No increment here: the body moves i past the command and past each number it uses.
  for (size_t i = 0; i < words.size();) {
    const Shape* shape = nullptr;
    for (const Shape& s : shapes) {
      if (words[i] == s.name) shape = &s;
    }
    if (shape == nullptr) throw UsageError("unknown command: " + words[i]);
    Step step{words[i++], {}};
    size_t count = shape->max.size();
    for (size_t a = 0; a < count; ++a) {
      // Numbers are taken greedily. In "eeprom-read 0x10 xyz" the address is 16; "xyz" is no
      // number, so the count falls back to defaults[1 - 1] = 16 and "xyz" starts the next step.
      if (i < words.size() && isNumber(words[i])) {
        step.args.push_back(parseNumber(words[i++], shape->max[a], "number"));
      } else if (static_cast<int>(a) < shape->required) {
        throw UsageError(step.name + ": missing number");
      } else {
        step.args.push_back(shape->defaults[a - shape->required]);
      }
    }
    // Commands without required numbers take a duration first, which may not be 0. The
    // calibration-memory commands are exempt because address 0 is valid.
    bool durationCommand = !step.args.empty() && shape->required == 0;
    if (durationCommand && step.args[0] == 0) throw UsageError(step.name + ": must be at least 1");
    steps.push_back(step);
  }
  return steps;
}

// Runs the steps of one started instrument and carries between them the start-up information and
// whether a refresh rate is set.
class Session {
 public:
  // Runs one command; false when it failed.
  bool run(const Step& step) {
    // The narrowing casts below lose nothing, since parseSteps() has held each number to its
    // limit. The count of eeprom-read may be 0x10000, one more than 16 bits hold, so it stays 32
    // bits wide.
    const std::vector<uint32_t>& a = step.args;
    if (step.name == "info") return info();
    if (step.name == "rate") return rate();
    if (step.name == "xyz") return xyz(static_cast<uint16_t>(a[0]), true);
    if (step.name == "xyz-linear") return xyz(static_cast<uint16_t>(a[0]), false);
    if (step.name == "readings") return readings(a[0], 0);
    if (step.name == "free") return readings(a[0], 1);
    if (step.name == "raw") return raw(static_cast<uint16_t>(a[0]));
    if (step.name == "eeprom-read") return eepromRead(a[0], a[1]);
    // What is left must be eeprom-write, as parseSteps() refuses unknown names. A command added to
    // its table needs a line above, or it would end up here and write calibration memory.
    return eepromWrite(static_cast<uint16_t>(a[0]), static_cast<uint8_t>(a[1]));
  }

  void setInfo(const DeviceInfo& info) { info_ = info; }

 private:
  // Returns false for warnings too, so that callers can return it directly; runSession() asks
  // lastWasWarning() again to keep a warning out of the exit status.
  static bool failed(const char* what) {
    if (lastWasWarning()) {
      std::printf("warning: %s: %s\n", what, lastError().c_str());
      return false;
    }
    std::fprintf(stderr, "error: %s failed: %s\n", what, lastError().c_str());
    return false;
  }

  bool info() {
    std::printf("model %u, calibration version 0x%04X, serial number ", info_.modelCode,
                info_.calibrationVersion);
    for (uint8_t b : info_.serialNumber) {
      // Prints only printable ASCII as it is; a zero byte shows as \x00 and cannot disturb the
      // terminal line.
      if (b >= 0x20 && b < 0x7F) {
        std::printf("%c", b);
      } else {
        std::printf("\\x%02X", b);
      }
    }
    std::printf("\n");
    return true;
  }

  bool rate() {
    float hz = 0.0f;
    // Set ahead of the call so that both successful returns leave it true; the failure path below
    // corrects it.
    rateKnown_ = true;
    if (TQ_GetRefreshRate(&hz)) {
      std::printf("refresh rate %.4f Hz\n", hz);
      return true;
    }
    uint8_t isSystem = 0;
    // The call on the left of && runs first and fills isSystem, so the order matters. This warning
    // counts as success, because a steady light still gets a rate to measure at.
    if (TQ_GetDetailedError(&isSystem) == WARN_NO_REFRESH && !isSystem) {
      std::printf("steady light: no refresh modulation, measuring at %.1f Hz\n", hz);
      return true;
    }
    rateKnown_ = lastWasWarning();  // a status warning still leaves 60 Hz set
    return failed("TQ_GetRefreshRate");
  }

  // Measures, and prints the rate, only while none is known; later commands reuse it.
  bool ensureRate() { return rateKnown_ || rate(); }

  bool xyz(uint16_t frames, bool correction) {
    if (!ensureRate()) return false;
    float x = 0, y = 0, z = 0;
    bool ok = TQ_GetXYZEx(frames, &x, &y, &z, correction ? 1 : 0) != 0;
    // Only a real error stops here. After a warning the values are still printed, and the warning
    // follows them.
    if (!ok && !lastWasWarning()) return failed("TQ_GetXYZEx");
    double sum = static_cast<double>(x) + y + z;
    std::printf("X %.4f  Y %.4f  Z %.4f cd/m^2", x, y, z);
    // Black has a sum of 0 and no chromaticity. X 95, Y 100, Z 109 sum to 304 and give x 0.3125, y
    // 0.3289.
    if (sum > 0) std::printf("  (x %.4f, y %.4f)", x / sum, y / sum);
    std::printf("\n");
    return ok || failed("TQ_GetXYZEx");
  }

  // The duration is in frame periods, or in microseconds when free-running; only the former needs
  // a refresh rate.
  bool readings(uint32_t duration, uint8_t freeRunning) {
    if (!freeRunning && !ensureRate()) return false;
    uint32_t counts[8] = {}, ticks[8] = {};
    bool ok = TQ_GetReadings(duration, counts, ticks, freeRunning) != 0;
    if (freeRunning) rateKnown_ = true;  // free-running readings set 60 Hz
    if (!ok && !lastWasWarning()) return failed("TQ_GetReadings");
    std::printf("channel     counts   ticks (us)\n");
    for (int c = 0; c < 8; ++c) {
      std::printf("%7d %10" PRIu32 " %12" PRIu32 "\n", c, counts[c], ticks[c]);
    }
    return ok || failed("TQ_GetReadings");
  }

  bool raw(uint16_t frames) {
    if (!ensureRate()) return false;
    uint32_t count = 0;
    bool ok = TQ_GetRawUnfiltered(frames, &count) != 0;
    if (!ok && !lastWasWarning()) return failed("TQ_GetRawUnfiltered");
    std::printf("channel 0: %" PRIu32 " pulses over %u frame periods\n", count, frames);
    return ok || failed("TQ_GetRawUnfiltered");
  }

  bool eepromRead(uint32_t address, uint32_t count) {
    // Stops at the end of the 16-bit address space, so the cast below cannot wrap to address 0:
    // 0xFFF8 with count 16 is cut to 8.
    if (address + count > 0x10000) count = 0x10000 - address;
    for (uint32_t i = 0; i < count; ++i) {
      // Rows count from the start address, not from a multiple of 16: a dump from 0x0105 continues
      // at 0x0115.
      if (i % 16 == 0) std::printf("%s%04X:", i ? "\n" : "", address + i);
      uint8_t value = 0;
      uint8_t result = TQ_ReadEEPROM(static_cast<uint16_t>(address + i), &value);
      if (result != 1) {
        // Ends the partly printed row before the error message.
        std::printf("\n");
        if (result == 2) {
          std::fprintf(stderr, "error: TQ_ReadEEPROM could not read (no memory for its buffer)\n");
          return false;
        }
        return failed("TQ_ReadEEPROM");
      }
      std::printf(" %02X", value);
    }
    std::printf("\n");
    return true;
  }

  bool eepromWrite(uint16_t address, uint8_t value) {
    uint8_t result = TQ_WriteEEPROM(address, value);
    if (result == 1) {
      std::printf("wrote 0x%02X at 0x%04X\n", value, address);
      return true;
    }
    // Result 2 gets its own message; the other failures are looked up through failed().
    if (result == 2) {
      std::fprintf(stderr, "error: TQ_WriteEEPROM could not read the neighbouring byte\n");
      return false;
    }
    return failed("TQ_WriteEEPROM");
  }

  DeviceInfo info_{};
  // True once the instrument has a rate to count frames with, whether measured or the 60 Hz
  // fallback.
  bool rateKnown_ = false;
};

void listPresets() {
  for (const tqsim::Display& d : tqsim::presets()) {
    std::printf("%-22s %s\n", d.name.c_str(), d.description.c_str());
  }
}

// With both strings empty the kernel driver is used, which makes it the default.
struct Link {
  std::string sim;
  std::string port;
  bool realTime = false;
};

int runSession(const Link& link, const std::vector<Step>& steps) {
  // Declared outside the branch because the library uses the simulator's callbacks until
  // TQ_Shutdown(); it must outlive every command.
  std::unique_ptr<tqsim::Simulator> simulator;
  DeviceInfo info{};
  uint8_t started = 0;
  if (!link.sim.empty()) {
    tqsim::Options options;
    if (link.realTime) options.time = tqsim::TimeMode::kReal;
    simulator = tqsim::Simulator::create(link.sim, options);
    if (!simulator) throw UsageError("no such preset: " + link.sim + " (see --presets)");
    started = TQ_StartupComm(&info, simulator->serialCallbacks());
  } else if (!link.port.empty()) {
    started = TQ_StartupComm(&info, tool::openSerialPort(link.port));
  } else {
    started = TQ_Startup(&info);
  }
  if (!started) {
    // The error is read before TQ_Shutdown(), while it still describes the start-up.
    std::fprintf(stderr, "error: start-up failed: %s\n", lastError().c_str());
    uint8_t isSystem = 0;
    // System code 2 is "file not found" on Windows. The hint applies only to the driver link, as a
    // missing serial port is another matter.
    if (link.sim.empty() && link.port.empty() && TQ_GetDetailedError(&isSystem) == 2 && isSystem) {
      std::fprintf(stderr, "no device object: is the driver installed? (try --sim or --port)\n");
    }
    TQ_Shutdown();
    return 1;
  }
  Session session;
  session.setInfo(info);
  int status = 0;
  for (const Step& step : steps) {
    // A failed step does not stop the later ones, but it fixes the exit status at 1; a later
    // success does not reset it.
    if (!session.run(step) && !lastWasWarning()) status = 1;
  }
  TQ_Shutdown();
  return status;
}

int main2(int argc, char** argv) {
  Link link;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Captures i by reference, so taking an option's value also makes the loop skip it.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      // Help and --presets act as soon as they are met, without a command and without looking at
      // later arguments.
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--presets") {
      listPresets();
      return 0;
    } else if (arg == "--sim") {
      link.sim = value();
    } else if (arg == "--port") {
      link.port = value();
    } else if (arg == "--real-time") {
      link.realTime = true;
    } else if (arg == "--driver") {
      // Cancels an earlier --sim or --port, so the last choice wins: "--port P --driver" uses the
      // driver.
      link.sim.clear();
      link.port.clear();
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw UsageError("unknown option: " + arg);
    } else {
      words.push_back(arg);
    }
  }
  if (!link.sim.empty() && !link.port.empty()) throw UsageError("give --sim or --port, not both");
  if (words.empty()) throw UsageError("no command given");
  // parseSteps() finishes before runSession() is entered, so a bad command never reaches the
  // instrument.
  return runSession(link, parseSteps(words));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return main2(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tqsense-cli: %s (see --help)\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tqsense-cli: %s\n", e.what());
    return 1;
  }
}
