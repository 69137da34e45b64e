// tqsense-sim: serves the simulated instrument's serial frames on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tqsim/simulator.h"

namespace {

volatile sig_atomic_t stopping = 0;

// The decay after each refresh of a steady preset given --refresh, as on the modulated presets.
constexpr double kSteadyMadeModulatedDecayMicros = 1500.0;

void onSignal(int) {
  stopping = 1;
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: tqsense-sim [--preset NAME] [--xyz X,Y,Z] [--refresh HZ] [--virtual-time]\n"
               "                   [--jitter MICROS] [--seed N] [--fault KIND@REQUEST[:ARG]]...\n"
               "       tqsense-sim --list | --help\n\n"
               "Serves a simulated tqsense instrument's serial frames on a pseudo-terminal and\n"
               "prints its path. Answers come after the real measurement time unless\n"
               "--virtual-time is given. Stop it with Ctrl-C.\n\n"
               "  --preset NAME     display under the instrument (default modulated-white)\n"
               "  --xyz X,Y,Z       the display's X, Y, Z in cd/m^2 instead of the preset's\n"
               "  --refresh HZ      the display's refresh rate (a steady preset then refreshes)\n"
               "  --virtual-time    answer at once\n"
               "  --jitter MICROS   standard deviation of the pulse-edge jitter (default 0)\n"
               "  --seed N          seed of the converters' phases and the jitter\n"
               "  --fault KIND@REQUEST[:ARG]\n"
               "                    a fault for one request: REQUEST is its number (1 for the\n"
               "                    first request received) or its name (the next one of that\n"
               "                    name: reset, get-status, load-config, measure, scan-levels,\n"
               "                    measure-period, eeprom-read, eeprom-write). KIND is withhold\n"
               "                    (no answer), cut-short (half the answer), wrong-size (4 data\n"
               "                    bytes too few), status1 or status2 (the next measurement from\n"
               "                    that request on reports it), late (the answer ARG ms late),\n"
               "                    corrupt (data byte ARG, default 0, of the answer inverted, or\n"
               "                    of the request when the answer carries none) or hangup (the\n"
               "                    request unanswered and the line hung up on; the terminal\n"
               "                    stays for the next host)\n"
               "  --list            list the presets\n");
}

void listPresets() {
  for (const tqsim::Display& d : tqsim::presets()) {
    std::printf("%-20s %s (X %.3f, Y %.3f, Z %.3f)\n", d.name.c_str(), d.description.c_str(),
                d.xyz.x, d.xyz.y, d.xyz.z);
  }
}

bool parseNumber(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0';
}

bool parseWhole(const std::string& text, uint32_t& out) {
  double number = 0.0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      !parseNumber(text.c_str(), number) || number > 4294967295.0) {
    return false;
  }
  out = static_cast<uint32_t>(number);
  return true;
}

bool parseXyz(const std::string& text, tqsim::Tristimulus& out) {
  double v[3];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t comma = text.find(',', start);
    if ((i < 2) != (comma != std::string::npos)) return false;
    std::string part = text.substr(start, i < 2 ? comma - start : std::string::npos);
    if (!parseNumber(part.c_str(), v[i]) || !(v[i] >= 0.0 && v[i] <= 100000.0)) return false;
    start = comma + 1;
  }
  out = {v[0], v[1], v[2]};
  return true;
}

// A fault of --fault, for the request with that number or the next one with that code.
struct PlannedFault {
  std::optional<tqsim::Fault> fault;  // none: hang up the line
  uint64_t number = 0;                // 0: by code
  uint8_t code = tqsim::kAnyRequest;
  uint32_t argument = 0;
  bool done = false;
};

bool parseFault(const std::string& text, PlannedFault& out) {
  static const struct {
    const char* name;
    tqsim::Fault fault;
    bool argument;  // required (late) or allowed (corrupt)
  } kinds[] = {{"withhold", tqsim::Fault::kWithhold, false},
               {"cut-short", tqsim::Fault::kCutShort, false},
               {"wrong-size", tqsim::Fault::kWrongSize, false},
               {"status1", tqsim::Fault::kStatus1, false},
               {"status2", tqsim::Fault::kStatus2, false},
               {"late", tqsim::Fault::kLate, true},
               {"corrupt", tqsim::Fault::kCorrupt, true}};
  static const struct {
    const char* name;
    uint8_t code;
  } requests[] = {
      {"load-config", tqsim::CMD_LOAD_CONFIG}, {"measure", tqsim::CMD_MEASURE},
      {"scan-levels", tqsim::CMD_SCAN_LEVELS}, {"measure-period", tqsim::CMD_MEASURE_PERIOD},
      {"eeprom-read", tqsim::CMD_EEPROM_READ}, {"eeprom-write", tqsim::CMD_EEPROM_WRITE},
      {"get-status", tqsim::CMD_GET_STATUS},   {"reset", tqsim::CMD_RESET}};
  size_t at = text.find('@');
  if (at == std::string::npos) return false;
  std::string kind = text.substr(0, at);
  std::string request = text.substr(at + 1);
  std::string argument;
  size_t colon = request.find(':');
  if (colon != std::string::npos) {
    argument = request.substr(colon + 1);
    request.resize(colon);
  }
  bool known = false;
  if (kind == "hangup") {
    known = colon == std::string::npos;
  }
  for (const auto& k : kinds) {
    if (kind != k.name) continue;
    out.fault = k.fault;
    bool late = k.fault == tqsim::Fault::kLate;
    known = argument.empty() ? !late && colon == std::string::npos
                             : k.argument && parseWhole(argument, out.argument);
  }
  if (!known) return false;
  for (const auto& r : requests) {
    if (request == r.name) out.code = r.code;
  }
  if (out.code != tqsim::kAnyRequest) return true;
  uint32_t number = 0;
  if (!parseWhole(request, number) || number == 0) return false;
  out.number = number;
  return true;
}

// Opens the master side and sets the line raw, so that no byte is translated or echoed. The
// slave stays open here too, so that the master does not report a hang-up between hosts.
int openTerminal(std::string& path, int& slave) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const char* name = ptsname(master);
  if (name == nullptr) return -1;
  path = name;
  slave = open(name, O_RDWR | O_NOCTTY);
  if (slave < 0) return -1;
  termios tio{};
  if (tcgetattr(slave, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
  }
  return master;
}

// The pseudo-terminal and the faults planned on its requests.
struct Terminal {
  int master = -1;
  int slave = -1;
  std::string path;
  std::vector<PlannedFault> faults;
};

// A hang-up as a modem or an unplugged adapter gives it: every open descriptor of the slave
// reads end-of-file and fails to write; a new open gets a fresh line.
void hangUp(tqsim::Simulator& sim, Terminal& t) {
  sim.discardSerial();
  if (ioctl(t.slave, TIOCVHANGUP) != 0) {
    std::fprintf(stderr, "tqsense-sim: cannot hang up %s: %s\n", t.path.c_str(),
                 std::strerror(errno));
  }
  close(t.slave);
  t.slave = open(t.path.c_str(), O_RDWR | O_NOCTTY);
}

// Arms the faults of the next request before its bytes arrive, and hangs up once the request
// of a hang-up has arrived.
void receive(tqsim::Simulator& sim, Terminal& t, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint64_t before = sim.requestCount();
    for (PlannedFault& f : t.faults) {
      if (!f.done && f.fault && f.number == before + 1) {
        sim.injectFault(*f.fault, tqsim::kAnyRequest, f.argument);
        f.done = true;
      }
    }
    sim.receiveSerial(bytes + i, 1);
    if (sim.requestCount() == before) continue;
    uint8_t code = sim.requestLog().empty() ? 0 : sim.requestLog().back();
    for (PlannedFault& f : t.faults) {
      if (f.done || f.fault || (f.number != before + 1 && f.code != code)) continue;
      f.done = true;
      hangUp(sim, t);
      return;  // the rest was written to the line that is gone
    }
  }
}

int serve(tqsim::Simulator& sim, Terminal& t) {
  int master = t.master;
  uint8_t buffer[512];
  while (!stopping) {
    int64_t wait = sim.serialWaitMicros();
    if (wait > 0 && sim.options().time == tqsim::TimeMode::kVirtual) {
      sim.advanceTo(sim.clockMicros() + static_cast<uint64_t>(wait));
      wait = 0;
    }
    int timeoutMs = wait < 0 ? 200 : static_cast<int>(std::min<int64_t>(wait / 1000 + 1, 200));
    if (wait == 0) timeoutMs = 0;
    pollfd p{master, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno != EINTR) return 1;
    if (ready > 0 && (p.revents & POLLIN) != 0) {
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) receive(sim, t, buffer, static_cast<size_t>(n));
    }
    std::vector<uint8_t> out = sim.takeSerial(sizeof buffer);
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = write(master, out.data() + done, out.size() - done);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return 1;
      if (n > 0) done += static_cast<size_t>(n);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string preset = "modulated-white";
  tqsim::Options options;
  options.time = tqsim::TimeMode::kReal;
  std::optional<tqsim::Tristimulus> xyz;
  std::optional<double> refreshHz;
  Terminal terminal;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    double number = 0.0;
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (arg == "--list") {
      listPresets();
      return 0;
    } else if (arg == "--preset" && hasValue) {
      preset = argv[++i];
    } else if (arg == "--virtual-time") {
      options.time = tqsim::TimeMode::kVirtual;
    } else if (arg == "--jitter" && hasValue && parseNumber(argv[i + 1], number) && number >= 0) {
      options.jitterMicros = number;
      ++i;
    } else if (arg == "--seed" && hasValue && parseNumber(argv[i + 1], number) && number >= 0 &&
               number <= 4294967295.0) {
      options.seed = static_cast<uint32_t>(number);
      ++i;
    } else if (arg == "--xyz" && hasValue && parseXyz(argv[i + 1], xyz.emplace())) {
      ++i;
    } else if (arg == "--refresh" && hasValue && parseNumber(argv[i + 1], number) &&
               number >= 1.0 && number <= 2000.0) {
      refreshHz = number;
      ++i;
    } else if (arg == "--fault" && hasValue &&
               parseFault(argv[i + 1], terminal.faults.emplace_back())) {
      ++i;
    } else {
      std::fprintf(stderr, "tqsense-sim: bad argument '%s'\n\n", arg.c_str());
      usage(stderr);
      return 2;
    }
  }
  const tqsim::Display* chosen = tqsim::findPreset(preset);
  if (chosen == nullptr) {
    std::fprintf(stderr, "tqsense-sim: no preset '%s' (see --list)\n", preset.c_str());
    return 2;
  }
  tqsim::Display display = *chosen;
  if (xyz) display.xyz = *xyz;
  if (refreshHz) {
    display.refreshHz = *refreshHz;
    if (display.waveform == tqsim::Waveform::kSteady) {
      display.waveform = tqsim::Waveform::kModulated;
      display.decayMicros = kSteadyMadeModulatedDecayMicros;
    }
  }
  auto sim = std::make_unique<tqsim::Simulator>(display, options);
  for (const PlannedFault& f : terminal.faults) {
    if (f.fault && f.number == 0) sim->injectFault(*f.fault, f.code, f.argument);
  }
  int master = openTerminal(terminal.path, terminal.slave);
  terminal.master = master;
  if (master < 0) {
    std::fprintf(stderr, "tqsense-sim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::printf("%s\n", terminal.path.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "tqsense-sim: %s: %s\n", sim->display().name.c_str(),
               sim->display().description.c_str());
  int result = serve(*sim, terminal);
  close(terminal.slave);
  close(master);
  return result;
}
