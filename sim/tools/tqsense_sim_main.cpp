// tqsense-sim: serves the simulated instrument's serial frames on a pseudo-terminal and, on
// request, takes changes of the display under it on a control socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tqsim/control.h"
#include "tqsim/simulator.h"

namespace {

// A signal handler may portably write this type; the loop in `serve` tests it on each round.
volatile sig_atomic_t stopping = 0;

// Only sets the flag, so that `serve` returns normally and the cleanup in `main` still runs,
// including the removal of the control socket's file.
void onSignal(int) {
  stopping = 1;
}

// Reply bytes the host has not taken within this time are dropped, as a line whose receiver
// has stopped reading loses them, so that a stalled host never stalls the simulator.
constexpr auto kWriteBound = std::chrono::seconds(2);
constexpr size_t kControlLineLimit = 1024;
constexpr size_t kControlClientLimit = 16;
// A control connection that sends nothing for this long is closed, so that idle ones cannot hold
// every place; --control-timeout changes it.
constexpr double kControlIdleSeconds = 30.0;
// Faults waiting for their request, from --fault and the control socket together.
constexpr size_t kFaultLimit = 1024;

// The signals that end the simulator by default: each ends it through its normal exit, which
// removes the control socket.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: tqsense-sim [--preset NAME | --display MODEL] [--xyz X,Y,Z]\n"
               "                   [--refresh HZ|steady]\n"
               "                   [--virtual-time] [--noise on|off] [--jitter MICROS] [--seed N]\n"
               "                   [--pwm HZ,DUTY] [--drift PERCENT,MINUTES]\n"
               "                   [--fault KIND@REQUEST[:ARG]]... [--control PATH]\n"
               "                   [--control-timeout SECONDS] [--exit-with-parent]\n"
               "       tqsense-sim --display MODEL --truth R,G,B[,WINDOW,BACKGROUND[,X,Y]]...\n"
               "                   [--json]\n"
               "       tqsense-sim --list | --presets | --help\n\n"
               "Serves a simulated tqsense instrument's serial frames on a pseudo-terminal and\n"
               "prints its path. Answers come after the real measurement time unless\n"
               "--virtual-time is given. Stop it with Ctrl-C.\n\n"
               "  --preset NAME     display under the instrument (default modulated-white)\n"
               "  --display MODEL   a display that shows RGB (white until told otherwise)\n"
               "  --truth R,G,B[,WINDOW,BACKGROUND[,X,Y]]\n"
               "                    print the X, Y, Z (cd/m^2) the display model gives for RGB\n"
               "                    levels 0 to 255, in a window of WINDOW percent of the screen\n"
               "                    (default 100) on a grey BACKGROUND level (default 0), placed\n"
               "                    at X,Y of the room around it (0 to 1, default 0.5,0.5); one\n"
               "                    line per --truth: 'X Y Z', or a JSON object with --json\n"
               "  --xyz X,Y,Z       the display's X, Y, Z in cd/m^2 instead of the preset's\n"
               "                    (each 0 to 100000, Y above 0)\n"
               "  --refresh HZ|steady\n"
               "                    the display's refresh rate, 10 to 1000 Hz (a steady preset\n"
               "                    then refreshes), or steady light\n"
               "  --virtual-time    answer at once\n"
               "  --noise on|off    pulses at random as light gives them (default on), or\n"
               "                    exact integrate-and-fire converters\n"
               "  --jitter MICROS   standard deviation of the pulse-edge jitter (default 0)\n"
               "  --seed N          seed of the converters' phases, the noise and the jitter\n"
               "  --pwm HZ,DUTY     dim the panel by pulse-width modulation: on for the\n"
               "                    fraction DUTY of each cycle (for example 240,0.3)\n"
               "  --drift PERCENT,MINUTES\n"
               "                    warm-up: the luminance moves by PERCENT with a time\n"
               "                    constant of MINUTES\n"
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
               "  --control PATH    take commands on a Unix socket at PATH (a new file), one a\n"
               "                    line, each answered with 'ok' or 'error: ...': xyz X Y Z,\n"
               "                    refresh HZ|steady, preset NAME, pwm HZ DUTY, noise on|off,\n"
               "                    display MODEL, rgb R G B [WINDOW BACKGROUND [X Y]],\n"
               "                    fault KIND@REQUEST[:ARG] (as --fault)\n"
               "  --control-timeout SECONDS\n"
               "                    close a control connection idle for this long (default 30)\n"
               "  --exit-with-parent\n"
               "                    end when the parent process ends or standard input closes\n"
               "  --list, --presets list the presets and the display models\n");
}

void listPresets() {
  for (const tqsim::Display& d : tqsim::presets()) {
    std::printf("%-20s %s (X %.3f, Y %.3f, Z %.3f)\n", d.name.c_str(), d.description.c_str(),
                d.xyz.x, d.xyz.y, d.xyz.z);
  }
  std::printf("\nDisplay models (--display), showing RGB:\n");
  for (const tqsim::Display& d : tqsim::displayModels()) {
    std::printf("%-20s %s (white: X %.3f, Y %.3f, Z %.3f)\n", d.name.c_str(), d.description.c_str(),
                d.xyz.x, d.xyz.y, d.xyz.z);
  }
}

// One line per patch: "X Y Z", or a JSON object.
void printTruth(const tqsim::Display& display, const std::vector<tqsim::Patch>& patches,
                bool json) {
  for (const tqsim::Patch& p : patches) {
    tqsim::Tristimulus t = tqsim::displayLight(*display.model, p);
    if (!json) {
      std::printf("%.9g %.9g %.9g\n", t.x, t.y, t.z);
      continue;
    }
    double sum = t.x + t.y + t.z;
    nlohmann::ordered_json line = {{"display", display.name},
                                   {"rgb", {p.rgb[0], p.rgb[1], p.rgb[2]}},
                                   {"window", p.windowPercent},
                                   {"background", p.background},
                                   {"at", {p.at[0], p.at[1]}},
                                   {"X", t.x},
                                   {"Y", t.y},
                                   {"Z", t.z}};
    if (sum > 0.0) {
      line["x"] = t.x / sum;
      line["y"] = t.y / sum;
    }
    std::printf("%s\n", line.dump().c_str());
  }
}

// The whole text must be a number: "1.5x" and "" fail. `errno` is cleared first because strtod
// sets it on a range error but doesn't reset it on success.
bool parseNumber(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0';
}

bool parseWhole(const std::string& text, uint32_t& out) {
  double number = 0.0;
  // The digit test refuses forms that strtod would take, such as "+5", "1e3" or "0x10". A double
  // holds every 32-bit whole number exactly, so the limit check is exact; 4294967296 is refused.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      !parseNumber(text.c_str(), number) || number > 4294967295.0) {
    return false;
  }
  out = static_cast<uint32_t>(number);
  return true;
}

// A fault of --fault, for the request with that number or the next one with that code.
struct PlannedFault {
  std::optional<tqsim::Fault> fault;  // none: hang up the line
  uint64_t number = 0;                // 0: by code
  uint8_t code = tqsim::kAnyRequest;
  uint32_t argument = 0;
};

// Splits at the first '@' and then at the first ':' after it. "late@3:250" gives the fault kLate,
// number 3 and argument 250. On failure `out` may be partly filled, so callers must not use it.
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
    // A hang-up leaves `out.fault` empty, which is how the other functions recognise it, and takes
    // no argument, not even a bare colon.
    known = colon == std::string::npos;
  }
  for (const auto& k : kinds) {
    if (kind != k.name) continue;
    out.fault = k.fault;
    bool late = k.fault == tqsim::Fault::kLate;
    // Without an argument, kLate is refused and the colon must be absent too, so "withhold@1:"
    // fails. "corrupt@measure" passes and keeps argument 0.
    known = argument.empty() ? !late && colon == std::string::npos
                             : k.argument && parseWhole(argument, out.argument);
  }
  if (!known) return false;
  for (const auto& r : requests) {
    if (request == r.name) out.code = r.code;
  }
  // A known name settles the request; otherwise the text must be a number from 1 up, because 0
  // means "by code".
  if (out.code != tqsim::kAnyRequest) return true;
  uint32_t number = 0;
  if (!parseWhole(request, number) || number == 0) return false;
  out.number = number;
  return true;
}

// Opens the master side and sets the line raw, so that no byte is translated or echoed. The
// slave stays open here too, so that the master does not report a hang-up between hosts.
int openTerminal(std::string& path, int& slave) {
  // O_NOCTTY keeps the terminal from becoming this process's controlling terminal. The slave can
  // be opened only after grantpt and unlockpt.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const char* name = ptsname(master);
  if (name == nullptr) return -1;
  // ptsname may reuse its buffer on a later call, so the name is copied.
  path = name;
  slave = open(name, O_RDWR | O_NOCTTY);
  if (slave < 0) return -1;
  termios tio{};
  if (tcgetattr(slave, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
  }
  // The loop in `serve` reads until nothing is left and writes until the line is full; on a
  // blocking descriptor either would halt the server.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  return master;
}

// The faults planned on the requests: those for a request by its number (armed before its first
// byte arrives, or a hang-up once it has arrived) and the hang-ups at the next request of a kind.
// A fault by kind alone goes straight to the simulator.
class FaultPlan {
 public:
  // An empty string, or why the fault cannot be taken.
  std::string add(tqsim::Simulator& sim, const PlannedFault& f) {
    if (size() + sim.pendingFaults() >= kFaultLimit) {
      return "too many faults waiting (at most " + std::to_string(kFaultLimit) + ")";
    }
    if (f.number != 0 && f.number <= sim.requestCount()) {
      return "request " + std::to_string(f.number) + " has been received already";
    }
    if (f.fault && f.number != 0 && f.number == armed_) {
      sim.injectFault(*f.fault, tqsim::kAnyRequest, f.argument);  // its bytes are arriving
    } else if (f.number != 0) {
      byNumber_.emplace(f.number, f);
    } else if (!f.fault) {
      hangUps_.push_back(f.code);
    } else {
      sim.injectFault(*f.fault, f.code, f.argument);
    }
    return "";
  }

  size_t size() const { return byNumber_.size() + hangUps_.size(); }

  // Before the bytes of request `number`: its faults go to the simulator (once per request).
  void arm(tqsim::Simulator& sim, uint64_t number) {
    if (number == armed_) return;
    armed_ = number;
    for (auto it = byNumber_.find(number); it != byNumber_.end() && it->first == number;) {
      if (!it->second.fault) {
        ++it;
        continue;
      }
      sim.injectFault(*it->second.fault, tqsim::kAnyRequest, it->second.argument);
      it = byNumber_.erase(it);
    }
  }

  // Whether the line is to be hung up now that request `number` with `code` has arrived.
  bool hangUpAfter(uint64_t number, uint8_t code) {
    if (byNumber_.erase(number) > 0) return true;  // all left for that number are hang-ups
    auto kind = std::find(hangUps_.begin(), hangUps_.end(), code);
    if (kind == hangUps_.end()) return false;
    hangUps_.erase(kind);
    return true;
  }

 private:
  std::multimap<uint64_t, PlannedFault> byNumber_;
  std::vector<uint8_t> hangUps_;
  uint64_t armed_ = 0;
};

// The pseudo-terminal and the faults planned on its requests.
struct Terminal {
  int master = -1;
  int slave = -1;
  std::string path;
  FaultPlan faults;
};

// A hang-up as a modem or an unplugged adapter gives it: every open descriptor of the slave
// reads end-of-file and fails to write; a new open gets a fresh line.
void hangUp(tqsim::Simulator& sim, Terminal& t) {
  // Clears queued replies and half-received requests first, so that the next host doesn't meet
  // leftovers of this one.
  sim.discardSerial();
  if (ioctl(t.slave, TIOCVHANGUP) != 0) {
    std::fprintf(stderr, "tqsense-sim: cannot hang up %s: %s\n", t.path.c_str(),
                 std::strerror(errno));
  }
  close(t.slave);
  // The old descriptor is dead after the hang-up; a fresh one keeps the master usable until the
  // next host opens the line.
  t.slave = open(t.path.c_str(), O_RDWR | O_NOCTTY);
}

// Arms the faults of the next request before its bytes arrive, and hangs up once the request
// of a hang-up has arrived.
void receive(tqsim::Simulator& sim, Terminal& t, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint64_t before = sim.requestCount();
    t.faults.arm(sim, before + 1);
    sim.receiveSerial(bytes + i, 1);
    if (sim.requestCount() == before) continue;
    uint8_t code = sim.requestLog().empty() ? 0 : sim.requestLog().back();
    if (t.faults.hangUpAfter(before + 1, code)) {
      hangUp(sim, t);
      return;  // the rest was written to the line that is gone
    }
  }
}

// The control socket: a listening Unix socket readable and writable by its owner only, and the
// connections it accepted, each with the part of a line read so far.
class ControlSocket {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ControlSocket(double idleSeconds)
      : idle_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(idleSeconds))) {}

  // Removes the socket file only while it is still the one this made: a path replaced meanwhile
  // is someone else's.
  ~ControlSocket() {
    for (const Client& c : clients_) close(c.fd);
    if (listener_ < 0) return;
    close(listener_);
    struct stat now {};
    if (lstat(path_.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == made_.st_dev &&
        now.st_ino == made_.st_ino) {
      unlink(path_.c_str());
    }
  }

  // An empty string, or why the socket could not be opened.
  std::string open(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
      return "the path must have 1 to " + std::to_string(sizeof address.sun_path - 1) +
             " characters";
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::strerror(errno);
    mode_t mask = umask(0077);
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int error = errno;
    umask(mask);
    if (bound != 0) {
      close(fd);
      return error == EADDRINUSE ? "it exists already" : std::strerror(error);
    }
    if (lstat(path.c_str(), &made_) != 0 || listen(fd, 4) != 0) {
      error = errno;
      close(fd);
      unlink(path.c_str());
      return std::strerror(error);
    }
    listener_ = fd;
    path_ = path;
    return "";
  }

  // Adds nothing without a control socket. These entries only wake poll: `serve` tries every
  // descriptor without looking at the results.
  void addPollFds(std::vector<pollfd>& fds) const {
    if (listener_ < 0) return;
    fds.push_back({listener_, POLLIN, 0});
    for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
  }

  // Accepts connections, carries out the complete lines that came in with `run`, and closes the
  // connections that have been idle too long.
  template <typename Run>
  void serve(const Run& run) {
    if (listener_ < 0) return;
    int fd;
    while ((fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
      if (clients_.size() >= kControlClientLimit) {
        answer(fd, "error: " + std::to_string(kControlClientLimit) + " connections are open");
        close(fd);
      } else {
        clients_.push_back({fd, "", Clock::now()});
      }
    }
    Clock::time_point now = Clock::now();
    for (size_t i = 0; i < clients_.size();) {
      bool keep = readLines(run, clients_[i]);
      if (keep && now - clients_[i].heard > idle_) {
        answer(clients_[i].fd, "error: idle connection closed");
        keep = false;
      }
      if (keep) {
        ++i;
      } else {
        close(clients_[i].fd);
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

 private:
  struct Client {
    int fd;
    std::string input;  // the line so far, never longer than kControlLineLimit
    Clock::time_point heard;
  };

  // False when the connection has ended or must be ended. Each byte is looked at once: a line
  // ends at its newline, and one that grows past the limit ends the connection.
  template <typename Run>
  static bool readLines(const Run& run, Client& c) {
    char buffer[512];
    ssize_t n;
    while ((n = recv(c.fd, buffer, sizeof buffer, 0)) > 0) {
      c.heard = Clock::now();
      for (const char* at = buffer; at < buffer + n; ++at) {
        if (*at != '\n') {
          if (c.input.size() == kControlLineLimit) {
            answer(c.fd, "error: a line longer than " + std::to_string(kControlLineLimit) +
                             " characters");
            return false;
          }
          c.input += *at;
          continue;
        }
        std::string line;
        line.swap(c.input);
        if (!answer(c.fd, run(line))) return false;
      }
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }

  // The answer must fit in one send that neither waits nor raises SIGPIPE. A partial send counts
  // as failure, so a client that doesn't read can't hold up the serial line.
  static bool answer(int fd, std::string text) {
    text += '\n';
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(text.size());
  }

  Clock::duration idle_;
  int listener_ = -1;
  std::string path_;
  struct stat made_ {};
  std::vector<Client> clients_;
};

// Ends the server when its parent is gone or its standard input has closed.
struct ParentWatch {
  bool on = false;
  pid_t parent = 0;

  // Remembers the parent to compare with later. On Linux the kernel also sends SIGTERM when the
  // parent ends, so the handlers must be in place before this call to end the loop in order.
  void start() {
    on = true;
    parent = getppid();
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
  }
  void addPollFds(std::vector<pollfd>& fds) const {
    if (on) fds.push_back({STDIN_FILENO, POLLIN, 0});
  }
  bool parentGone(const std::vector<pollfd>& fds) const {
    if (!on) return false;
    // An orphaned process is given a new parent, so a changed id means that the old one has ended.
    if (getppid() != parent) return true;
    // Must get the list that poll has just filled, as only a reported event leads to the read,
    // which could block otherwise.
    for (const pollfd& p : fds) {
      if (p.fd != STDIN_FILENO || p.revents == 0) continue;
      char buffer[256];
      // Input is read and thrown away: only end-of-file or an error counts, and unread bytes would
      // wake every poll.
      ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    return false;
  }
};

// Reply bytes on their way to the host.
class Outgoing {
 public:
  bool empty() const { return done_ == bytes_.size(); }

  // Replaces what is held, so it may be called only when `empty()` is true.
  void add(std::vector<uint8_t> bytes) {
    bytes_ = std::move(bytes);
    done_ = 0;
    since_ = std::chrono::steady_clock::now();
  }

  // Writes what the line takes now; false on a write error other than a full line.
  bool write(int master) {
    while (!empty()) {
      ssize_t n = ::write(master, bytes_.data() + done_, bytes_.size() - done_);
      // A full line is no failure: the bytes from `done_` on stay for the next round.
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      done_ += static_cast<size_t>(n);
      // Any progress restarts the time limit, so a slow host that keeps reading loses nothing.
      since_ = std::chrono::steady_clock::now();
    }
    return true;
  }

  // Drops the bytes, and the replies queued behind them, when the host has taken none of them
  // for kWriteBound.
  void dropIfStalled(tqsim::Simulator& sim) {
    if (empty() || std::chrono::steady_clock::now() - since_ < kWriteBound) return;
    std::fprintf(stderr, "tqsense-sim: the host took no reply byte for 2 s: replies dropped\n");
    // Counts the rest as sent, which makes `empty()` true and lets `serve` fetch new replies.
    done_ = bytes_.size();
    sim.discardSerial();
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t done_ = 0;
  std::chrono::steady_clock::time_point since_;
};

// A fault given on the control socket, as --fault gives it; other commands change the display.
std::string control(tqsim::Simulator& sim, Terminal& t, const std::string& line) {
  if (line.rfind("fault ", 0) != 0) return tqsim::runControlCommand(sim, line);
  PlannedFault f;
  if (!parseFault(line.substr(6), f)) return "error: not fault KIND@REQUEST[:ARG]: '" + line + "'";
  std::string why = t.faults.add(sim, f);
  return why.empty() ? "ok" : "error: " + why;
}

int serve(tqsim::Simulator& sim, Terminal& t, ControlSocket& socket, const ParentWatch& watch) {
  uint8_t buffer[512];
  Outgoing out;
  while (!stopping) {
    int64_t wait = sim.serialWaitMicros();
    // On the virtual clock nothing is waited for: time jumps to the moment the first queued byte
    // is due.
    if (wait > 0 && sim.options().time == tqsim::TimeMode::kVirtual) {
      sim.advanceTo(sim.clockMicros() + static_cast<uint64_t>(wait));
      wait = 0;
    }
    // Adding 1 avoids waking too early: 2500 microseconds give 3 ms. The limit of 200 ms keeps the
    // stop flag and the parent checked while the line is idle.
    int timeoutMs = wait < 0 ? 200 : static_cast<int>(std::min<int64_t>(wait / 1000 + 1, 200));
    // Bytes are due and nothing is in the way, so poll only looks and doesn't wait.
    if (wait == 0 && out.empty()) timeoutMs = 0;
    // With bytes still unsent, shorter rounds let `dropIfStalled` act close to its time limit.
    if (!out.empty()) timeoutMs = std::min(timeoutMs, 50);
    std::vector<pollfd> fds = {
        {t.master, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0}};
    socket.addPollFds(fds);
    watch.addPollFds(fds);
    int ready = poll(fds.data(), fds.size(), timeoutMs);
    // A signal interrupts poll with EINTR, which is no failure; the next line then sees the flag.
    if (ready < 0 && errno != EINTR) return 1;
    if (stopping || watch.parentGone(fds)) break;
    ssize_t n;
    while ((n = read(t.master, buffer, sizeof buffer)) > 0) {
      receive(sim, t, buffer, static_cast<size_t>(n));
    }
    socket.serve([&](const std::string& line) { return control(sim, t, line); });
    // The next batch is taken only when the last one is fully sent; until then, replies wait in
    // the simulator's queue.
    if (out.empty()) out.add(sim.takeSerial(4096));
    if (!out.write(t.master)) return 1;
    out.dropIfStalled(sim);
  }
  return 0;
}

}  // namespace

// Takes the ending signals before the control socket exists, so that none of them leaves it
// behind.
void catchEndingSignals() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int ending : kEndingSignals) sigaction(ending, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int main(int argc, char** argv) {
  std::string preset = "modulated-white";
  std::string model;
  tqsim::Options options;
  options.time = tqsim::TimeMode::kReal;
  bool xyzGiven = false;
  std::string controlPath;
  double controlIdle = kControlIdleSeconds;
  std::vector<std::pair<bool (*)(const std::string&, tqsim::Display&), std::string>> changes;
  std::vector<PlannedFault> faults;
  std::vector<tqsim::Patch> truths;
  bool json = false;
  bool presetGiven = false;
  bool exitWithParent = false;
  options.noise = tqsim::Noise::kOn;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    double number = 0.0;
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (arg == "--list" || arg == "--presets") {  // --presets: as tqsense-cli says it
      listPresets();
      return 0;
    } else if (arg == "--preset" && hasValue) {
      preset = argv[++i];
      presetGiven = true;
    } else if (arg == "--display" && hasValue) {
      model = argv[++i];
    } else if (arg == "--truth" && hasValue &&
               tqsim::parsePatch(argv[i + 1], truths.emplace_back())) {
      ++i;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--virtual-time") {
      options.time = tqsim::TimeMode::kVirtual;
    } else if (arg == "--noise" && hasValue &&
               (std::strcmp(argv[i + 1], "on") == 0 || std::strcmp(argv[i + 1], "off") == 0)) {
      options.noise = std::strcmp(argv[++i], "on") == 0 ? tqsim::Noise::kOn : tqsim::Noise::kOff;
    } else if (arg == "--pwm" && hasValue) {
      changes.push_back({tqsim::parsePwm, argv[++i]});
    } else if (arg == "--drift" && hasValue) {
      changes.push_back({tqsim::parseDrift, argv[++i]});
    } else if (arg == "--control" && hasValue) {
      controlPath = argv[++i];
    } else if (arg == "--control-timeout" && hasValue && parseNumber(argv[i + 1], number) &&
               number > 0.0 && number <= 86400.0) {
      controlIdle = number;
      ++i;
    } else if (arg == "--exit-with-parent") {
      exitWithParent = true;
    } else if (arg == "--jitter" && hasValue && parseNumber(argv[i + 1], number) && number >= 0) {
      options.jitterMicros = number;
      ++i;
    } else if (arg == "--seed" && hasValue && parseNumber(argv[i + 1], number) && number >= 0 &&
               number <= 4294967295.0) {
      options.seed = static_cast<uint32_t>(number);
      ++i;
    } else if (arg == "--xyz" && hasValue) {
      changes.push_back({tqsim::parseXyz, argv[++i]});
      xyzGiven = true;
    } else if (arg == "--refresh" && hasValue) {
      changes.push_back({tqsim::parseRefresh, argv[++i]});
    } else if (arg == "--fault" && hasValue && parseFault(argv[i + 1], faults.emplace_back())) {
      ++i;
    } else {
      std::fprintf(stderr, "tqsense-sim: bad argument '%s'\n\n", arg.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (!model.empty() && (presetGiven || xyzGiven)) {
    std::fprintf(stderr, "tqsense-sim: --display gives the light itself: no --preset or --xyz\n");
    return 2;
  }
  if (!truths.empty() && model.empty()) {
    std::fprintf(stderr, "tqsense-sim: --truth needs --display MODEL\n");
    return 2;
  }
  if (json && truths.empty()) {
    std::fprintf(stderr, "tqsense-sim: --json is the form of --truth's output\n");
    return 2;
  }
  const tqsim::Display* chosen =
      model.empty() ? tqsim::findPreset(preset) : tqsim::findDisplayModel(model);
  if (chosen == nullptr) {
    std::fprintf(stderr, "tqsense-sim: no %s '%s' (see --list)\n",
                 model.empty() ? "preset" : "display model",
                 model.empty() ? preset.c_str() : model.c_str());
    return 2;
  }
  if (!truths.empty()) {
    printTruth(*chosen, truths, json);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  tqsim::Display display = *chosen;
  for (const auto& change : changes) {
    if (!change.first(change.second, display)) {
      std::fprintf(stderr, "tqsense-sim: bad value '%s' (see --help)\n", change.second.c_str());
      return 2;
    }
  }
  auto sim = std::make_unique<tqsim::Simulator>(display, options);
  Terminal terminal;
  for (const PlannedFault& f : faults) {
    std::string why = terminal.faults.add(*sim, f);
    if (!why.empty()) {
      std::fprintf(stderr, "tqsense-sim: --fault: %s\n", why.c_str());
      return 2;
    }
  }
  catchEndingSignals();
  ControlSocket socket(controlIdle);
  if (!controlPath.empty()) {
    std::string why = socket.open(controlPath);
    if (!why.empty()) {
      std::fprintf(stderr, "tqsense-sim: cannot open the control socket %s: %s\n",
                   controlPath.c_str(), why.c_str());
      return 1;
    }
  }
  int master = openTerminal(terminal.path, terminal.slave);
  terminal.master = master;
  if (master < 0) {
    std::fprintf(stderr, "tqsense-sim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  ParentWatch watch;
  if (exitWithParent) watch.start();
  std::printf("%s\n", terminal.path.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "tqsense-sim: %s: %s\n", sim->display().name.c_str(),
               sim->display().description.c_str());
  int result = serve(*sim, terminal, socket, watch);
  close(terminal.slave);
  close(master);
  return result;
}
