// tqsense-sim: serves the simulated instrument's serial frames on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tqsim/simulator.h"

namespace {

volatile sig_atomic_t stopping = 0;

void onSignal(int) {
  stopping = 1;
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: tqsense-sim [--preset NAME] [--virtual-time] [--jitter MICROS] "
               "[--seed N]\n"
               "       tqsense-sim --list | --help\n\n"
               "Serves a simulated tqsense instrument's serial frames on a pseudo-terminal and\n"
               "prints its path. Answers come after the real measurement time unless\n"
               "--virtual-time is given. Stop it with Ctrl-C.\n\n"
               "  --preset NAME     display under the instrument (default modulated-white)\n"
               "  --virtual-time    answer at once\n"
               "  --jitter MICROS   standard deviation of the pulse-edge jitter (default 0)\n"
               "  --seed N          seed of the converters' phases and the jitter\n"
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

int serve(tqsim::Simulator& sim, int master) {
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
      if (n > 0) sim.receiveSerial(buffer, static_cast<size_t>(n));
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
    } else {
      std::fprintf(stderr, "tqsense-sim: bad argument '%s'\n\n", arg.c_str());
      usage(stderr);
      return 2;
    }
  }
  auto sim = tqsim::Simulator::create(preset, options);
  if (!sim) {
    std::fprintf(stderr, "tqsense-sim: no preset '%s' (see --list)\n", preset.c_str());
    return 2;
  }
  std::string path;
  int slave = -1;
  int master = openTerminal(path, slave);
  if (master < 0) {
    std::fprintf(stderr, "tqsense-sim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "tqsense-sim: %s: %s\n", sim->display().name.c_str(),
               sim->display().description.c_str());
  int result = serve(*sim, master);
  close(slave);
  close(master);
  return result;
}
