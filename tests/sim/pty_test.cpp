// tqsense-sim on a pseudo-terminal, driven by a host's own serial-port callbacks; its control
// socket and what it refuses, its display models, a host that stops reading, the signals that end
// it, and its end with its parent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/instrument_state.h"
#include "support/sim_process.h"
#include "tqsense/tqsense.h"
#include "tqsim/simulator.h"

namespace {

int line = -1;

int32_t TQ_CALL flushLine() {
  return tcflush(line, TCIFLUSH);
}

int32_t TQ_CALL readLine(uint8_t* buffer, int32_t*, int32_t, float timeoutSeconds) {
  pollfd p{line, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeoutSeconds * 1000)) != 1) return 1460;
  return read(line, buffer, 1) == 1 ? 0 : 5;
}

int32_t TQ_CALL writeLine(const uint8_t* frame, int32_t* length) {
  int32_t done = 0;
  while (done < *length) {
    ssize_t n = write(line, frame + done, static_cast<size_t>(*length - done));
    if (n <= 0) return 5;
    done += static_cast<int32_t>(n);
  }
  return 0;
}

// Whether the process has ended (a zombie has) within `seconds`.
bool endsWithin(pid_t pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    if (!(stat >> pidText >> name >> state) || state == "Z" || state == "X") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

class PseudoTerminalTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& args) {
    tqsense::state = tqsense::InstrumentState{};
    sim = std::make_unique<testing_support::SimProcess>(TQSENSE_SIM_EXECUTABLE, args);
    ASSERT_FALSE(sim->path().empty()) << "tqsense-sim printed no terminal";
    line = testing_support::openRawTerminal(sim->path());
    ASSERT_GE(line, 0) << sim->path();
  }
  void TearDown() override {
    TQ_Shutdown();
    if (line >= 0) close(line);
    line = -1;
    if (!sim || sim->pid() <= 0) return;
    int status = sim->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::unique_ptr<testing_support::SimProcess> sim;
};

TEST_F(PseudoTerminalTest, HostWithItsOwnSerialCodeMeasures) {
  start({"--virtual-time", "--noise", "off", "--preset", "ntsc-grey"});
  SerialCallbacks callbacks = {sizeof(SerialCallbacks), flushLine, readLine, writeLine};
  DeviceInfo info{};
  uint8_t isSystem = 0;
  ASSERT_EQ(TQ_StartupComm(&info, &callbacks), 1) << TQ_GetDetailedError(&isSystem);
  EXPECT_EQ(info.calibrationVersion, tqsim::kCalibrationVersion);
  float rate = 0.0f;
  ASSERT_EQ(TQ_GetRefreshRate(&rate), 1);
  EXPECT_NEAR(rate, 59.94, 0.01);
  float x = 0, y = 0, z = 0;
  ASSERT_EQ(TQ_GetXYZ(100, &x, &y, &z), 1);
  const tqsim::Display& d = *tqsim::findPreset("ntsc-grey");
  EXPECT_NEAR(x, d.xyz.x, 0.005 * d.xyz.x);
  EXPECT_NEAR(y, d.xyz.y, 0.005 * d.xyz.y);
  EXPECT_NEAR(z, d.xyz.z, 0.005 * d.xyz.z);
}

// A control connection to the simulator's socket: one command, one answer.
class Control {
 public:
  explicit Control(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Control() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  std::string send(const std::string& command) { return write(command + "\n") ? answer() : ""; }
  bool write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The next line of the answers, within 5 s; empty at the end of the connection.
  std::string answer() {
    std::string line;
    char c;
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, 5000) == 1 && read(fd_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Whether the simulator has ended the connection, after any answers still on their way.
  bool ended() {
    char buffer[256];
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, 5000) == 1) {
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return n == 0 || errno == ECONNRESET;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// A patch sequence: the host shows a patch, tells the simulator, reads it; the light, the refresh
// and a fault change during one session.
TEST_F(PseudoTerminalTest, ControlSocketChangesTheDisplayDuringASession) {
  std::string socketPath = testing::TempDir() + "tqsim-control-" + std::to_string(getpid());
  unlink(socketPath.c_str());
  start(
      {"--virtual-time", "--noise", "off", "--preset", "modulated-white", "--control", socketPath});
  Control control(socketPath);
  ASSERT_TRUE(control.connected());
  SerialCallbacks callbacks = {sizeof(SerialCallbacks), flushLine, readLine, writeLine};
  DeviceInfo info{};
  ASSERT_EQ(TQ_StartupComm(&info, &callbacks), 1);
  float rate = 0.0f, x = 0, y = 0, z = 0;
  ASSERT_EQ(TQ_GetRefreshRate(&rate), 1);
  EXPECT_NEAR(rate, 60.0, 0.01);
  for (double grey : {10.0, 0.5, 200.0}) {
    std::string command = "xyz " + std::to_string(0.95047 * grey) + " " + std::to_string(grey) +
                          " " + std::to_string(1.08883 * grey);
    ASSERT_EQ(control.send(command), "ok");
    ASSERT_EQ(TQ_GetXYZ(100, &x, &y, &z), 1);
    EXPECT_NEAR(y, grey, 0.005 * grey);
  }
  EXPECT_EQ(control.send("refresh 75"), "ok");
  ASSERT_EQ(TQ_GetRefreshRate(&rate), 1);
  EXPECT_NEAR(rate, 75.0, 0.01);
  EXPECT_EQ(control.send("refresh steady"), "ok");
  EXPECT_EQ(TQ_GetRefreshRate(&rate), 0);
  uint8_t isSystem = 0;
  EXPECT_EQ(TQ_GetDetailedError(&isSystem), WARN_NO_REFRESH);
  EXPECT_EQ(control.send("fault status1@measure"), "ok");
  EXPECT_EQ(TQ_GetXYZ(10, &x, &y, &z), 0);
  EXPECT_EQ(TQ_GetDetailedError(&isSystem), WARN_DEVICE_STATUS_1);
  EXPECT_EQ(control.send("preset nothing").rfind("error: ", 0), 0u);
  TQ_Shutdown();
  // The socket goes with the simulator; a second one cannot take the same path meanwhile.
  testing_support::SimProcess other(TQSENSE_SIM_EXECUTABLE, {"--control", socketPath});
  EXPECT_TRUE(other.path().empty());
  int status = other.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  TearDown();
  EXPECT_NE(access(socketPath.c_str(), F_OK), 0);
}

// An EEPROM read of 248 bytes as a serial frame.
std::vector<uint8_t> readFrame() {
  uint16_t value = tqsim::kSerialAddressOffset;
  return {tqsim::kOpenRequest1,
          tqsim::kOpenRequest2,
          0xC0,
          tqsim::CMD_EEPROM_READ,
          static_cast<uint8_t>(value),
          static_cast<uint8_t>(value >> 8),
          248,
          0,
          248,
          0,
          tqsim::kCloseRequest1,
          tqsim::kCloseRequest2};
}

// A host that writes requests and stops reading fills the line: the simulator drops what it
// cannot deliver within its write bound, serves on, and SIGTERM ends it at once all the while.
TEST_F(PseudoTerminalTest, HostThatStopsReadingWedgesNothing) {
  start({"--virtual-time"});
  std::vector<uint8_t> frame = readFrame();
  auto flood = [&] {
    for (int i = 0; i < 400; ++i) ASSERT_EQ(write(line, frame.data(), frame.size()), 12);
  };
  flood();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the 2 s write bound
  tcflush(line, TCIFLUSH);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  tcflush(line, TCIFLUSH);
  SerialCallbacks callbacks = {sizeof(SerialCallbacks), flushLine, readLine, writeLine};
  DeviceInfo info{};
  EXPECT_EQ(TQ_StartupComm(&info, &callbacks), 1);
  TQ_Shutdown();

  flood();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(sim->pid(), SIGTERM);
  EXPECT_TRUE(endsWithin(sim->pid(), 1.0));
}

// With --exit-with-parent the simulator ends when its standard input closes, or when its parent
// ends without a word.
TEST(ExitWithParentTest, EndsWithItsStandardInputOrItsParent) {
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  testing_support::SimProcess sim(TQSENSE_SIM_EXECUTABLE, {"--exit-with-parent"}, 10.0, in[0]);
  close(in[0]);
  ASSERT_FALSE(sim.path().empty());
  EXPECT_FALSE(endsWithin(sim.pid(), 0.2));
  close(in[1]);
  EXPECT_TRUE(endsWithin(sim.pid(), 1.0));

  // A parent that starts it and is killed: the simulator follows it.
  int report[2], keep[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(keep, O_CLOEXEC), 0);
  pid_t parent = fork();
  if (parent == 0) {
    testing_support::SimProcess grandchild(TQSENSE_SIM_EXECUTABLE, {"--exit-with-parent"}, 10.0,
                                           keep[0]);
    pid_t pid = grandchild.pid();
    if (write(report[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    pause();
    _exit(0);
  }
  close(keep[0]);
  close(report[1]);
  pid_t orphan = -1;
  ASSERT_EQ(read(report[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  close(report[0]);
  EXPECT_FALSE(endsWithin(orphan, 0.2));
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  EXPECT_TRUE(endsWithin(orphan, 1.0));
  close(keep[1]);
  kill(orphan, SIGKILL);  // only if it is still there
}

// tqsense-sim run to its end: its exit status and what it printed.
struct Finished {
  int status = -1;
  std::string out;
};
Finished runSim(const std::vector<std::string>& args) {
  int out[2];
  Finished run;
  if (pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(TQSENSE_SIM_EXECUTABLE)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, TQSENSE_SIM_EXECUTABLE, &actions, nullptr, argv.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, n);
  close(out[0]);
  if (pid > 0) waitpid(pid, &run.status, 0);
  return run;
}

int exitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --truth prints what the model gives: three numbers a line, or a JSON object a line; the sRGB
// display's red against its published values, the OLED's white dimmed in a full field only.
TEST(DisplayTruthTest, PrintsTheModelsXyzAsTextAndJson) {
  Finished text =
      runSim({"--display", "srgb", "--truth", "255,0,0", "--truth", "128,128,128,10,0"});
  ASSERT_EQ(exitCode(text.status), 0);
  std::istringstream lines(text.out);
  double x, y, z;
  ASSERT_TRUE(lines >> x >> y >> z) << text.out;
  EXPECT_NEAR(x, 41.23908, 1e-4);
  EXPECT_NEAR(y, 21.26390, 1e-4);
  EXPECT_NEAR(z, 1.93308, 1e-4);
  ASSERT_TRUE(lines >> x >> y >> z) << text.out;
  EXPECT_NEAR(y, 21.58605, 1e-4);

  Finished json = runSim(
      {"--display", "oled", "--truth", "255,255,255", "--truth", "255,255,255,10,0", "--json"});
  ASSERT_EQ(exitCode(json.status), 0);
  std::istringstream objects(json.out);
  std::string line;
  std::vector<nlohmann::json> parsed;
  while (std::getline(objects, line)) parsed.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(parsed.size(), 2u) << json.out;
  EXPECT_EQ(parsed[0]["display"], "oled");
  EXPECT_EQ(parsed[1]["window"], 10.0);
  EXPECT_EQ(parsed[1]["rgb"], nlohmann::json({255.0, 255.0, 255.0}));
  EXPECT_NEAR(parsed[0]["Y"].get<double>(), 500.0 * std::pow(0.2, 0.7), 1e-6);
  EXPECT_NEAR(parsed[1]["Y"].get<double>(), 500.0, 1e-6);
  EXPECT_NEAR(parsed[1]["x"].get<double>(), 0.3127, 1e-9);

  // Refused, with the usage's status.
  const std::vector<std::string> refused[] = {
      {"--truth", "255,0,0"},
      {"--display", "srgb", "--truth", "256,0,0"},
      {"--display", "srgb", "--truth", "1,2"},
      {"--display", "srgb", "--truth", "1,2,3,0,0"},
      {"--display", "nothing", "--truth", "1,2,3"},
      {"--display", "srgb", "--xyz", "1,2,3"},
      {"--display", "srgb", "--preset", "steady-white"},
      {"--display", "srgb", "--json"},
  };
  for (const auto& args : refused) {
    Finished r = runSim(args);
    EXPECT_EQ(exitCode(r.status), 2) << args[0] << " " << args[1];
    EXPECT_EQ(r.out, "");
  }
}

std::string socketPath(const std::string& name) {
  return testing::TempDir() + "tqsim-" + name + "-" + std::to_string(getpid());
}

// Patches shown through the control socket and read by a host over the terminal: each reading is
// the model's truth as --truth prints it; on the slow panel a reading at once after a change is
// off, the next one right.
TEST_F(PseudoTerminalTest, DisplayModelShowsWhatTheSocketSends) {
  std::string path = socketPath("display");
  unlink(path.c_str());
  start({"--virtual-time", "--noise", "off", "--display", "srgb", "--control", path});
  Control control(path);
  ASSERT_TRUE(control.connected());
  SerialCallbacks callbacks = {sizeof(SerialCallbacks), flushLine, readLine, writeLine};
  DeviceInfo info{};
  ASSERT_EQ(TQ_StartupComm(&info, &callbacks), 1);
  float rate = 0, x = 0, y = 0, z = 0;
  TQ_GetRefreshRate(&rate);
  auto truth = [](const std::string& model, const std::string& rgb) {
    Finished r = runSim({"--display", model, "--truth", rgb});
    std::istringstream in(r.out);
    tqsim::Tristimulus t;
    in >> t.x >> t.y >> t.z;
    return t;
  };
  auto expectReads = [&](const tqsim::Tristimulus& t, const std::string& what) {
    ASSERT_EQ(TQ_GetXYZ(100, &x, &y, &z), 1);
    EXPECT_NEAR(x, t.x, 0.001 * t.x + 0.001) << what;
    EXPECT_NEAR(y, t.y, 0.001 * t.y + 0.001) << what;
    EXPECT_NEAR(z, t.z, 0.001 * t.z + 0.001) << what;
  };
  for (const char* rgb : {"255,255,255", "0,0,255", "200,100,50", "1,1,1", "128,128,128,1,255"}) {
    std::string command = std::string("rgb ") + rgb;
    ASSERT_EQ(control.send(command), "ok") << command;
    expectReads(truth("srgb", rgb), rgb);
  }
  ASSERT_EQ(control.send("display slow-panel"), "ok");
  ASSERT_EQ(control.send("rgb 255 255 255"), "ok");
  TQ_GetXYZ(100, &x, &y, &z);
  ASSERT_EQ(control.send("rgb 40 40 40"), "ok");
  tqsim::Tristimulus grey = truth("slow-panel", "40,40,40");
  ASSERT_EQ(TQ_GetXYZ(100, &x, &y, &z), 1);
  EXPECT_GT(y, grey.y * 1.05);  // the panel was still settling
  expectReads(grey, "settled");
}

// What the control socket refuses, and which refusals end the connection: values past the
// ranges of --xyz, lines past 1,024 characters however they arrive, faults past the bound or
// for a request already received.
TEST_F(PseudoTerminalTest, ControlSocketRefusesWhatItCannotTake) {
  std::string path = socketPath("refuses");
  unlink(path.c_str());
  start({"--virtual-time", "--control", path});
  SerialCallbacks callbacks = {sizeof(SerialCallbacks), flushLine, readLine, writeLine};
  DeviceInfo info{};
  ASSERT_EQ(TQ_StartupComm(&info, &callbacks), 1);
  struct Case {
    std::string sent;
    std::string answer;  // its start
    bool ends;
  } cases[] = {
      {"xyz 1e16 1e16 1e16\n", "error: not xyz", false},
      {"xyz 100001 1 1\n", "error: not xyz", false},
      {"xyz 100000 100000 100000\n", "ok", false},
      {"refresh 1e300\n", "error: ", false},
      {"pwm 1e300 0.5\n", "error: ", false},
      {"rgb 1e300 0 0\n", "error: ", false},
      {"fault withhold@1\n", "error: request 1 has been received already", false},
      {std::string(1024, 'x') + "\n", "error: unknown command", false},
      {std::string(1025, 'x') + "\n", "error: a line longer than 1024 characters", true},
      {"xyz 1 1 1 " + std::string(1500, ' ') + "\n", "error: a line longer", true},
      {std::string(5000, 'x'), "error: a line longer", true},
  };
  for (const Case& c : cases) {
    Control control(path);
    ASSERT_TRUE(control.connected());
    ASSERT_TRUE(control.write(c.sent));
    EXPECT_EQ(control.answer().rfind(c.answer, 0), 0u) << c.sent.substr(0, 40);
    if (c.ends) {
      EXPECT_TRUE(control.ended()) << c.sent.substr(0, 40);
    } else {
      EXPECT_EQ(control.send("noise off"), "ok") << c.sent.substr(0, 40);
    }
  }
  // The brightest light it takes, measured with the noise on: the measurement ends.
  Control control(path);
  ASSERT_EQ(control.send("noise on"), "ok");
  uint32_t counts[8], ticks[8];
  EXPECT_EQ(TQ_GetReadings(1000000, counts, ticks, 1), 1);

  // At most 1,024 faults wait, by number or by kind, in batches of lines.
  for (int batch = 0; batch < 8; ++batch) {
    std::string lines;
    for (int i = 0; i < 128; ++i) {
      lines += i % 2 ? "fault late@measure:1\n"
                     : "fault late@" + std::to_string(1000000 + 128 * batch + i) + ":1\n";
    }
    ASSERT_TRUE(control.write(lines));
    for (int i = 0; i < 128; ++i) ASSERT_EQ(control.answer(), "ok") << batch << " " << i;
  }
  EXPECT_EQ(control.send("fault withhold@measure"),
            "error: too many faults waiting (at most 1024)");
  EXPECT_EQ(control.send("fault hangup@2000000").rfind("error: too many", 0), 0u);
  TQ_Shutdown();

  // The command line holds to the same bound, and refuses a time-out it cannot keep.
  std::vector<std::string> faults;
  for (int i = 0; i < 1025; ++i) faults.insert(faults.end(), {"--fault", "late@measure:1"});
  EXPECT_EQ(exitCode(runSim(faults).status), 2);
  faults.resize(2 * 1024);  // the bound itself is taken
  testing_support::SimProcess bounded(TQSENSE_SIM_EXECUTABLE, faults);
  EXPECT_FALSE(bounded.path().empty());
  EXPECT_EQ(exitCode(bounded.stop()), 0);
  for (const char* timeout : {"0", "-1", "1e9", "soon"}) {
    EXPECT_EQ(exitCode(runSim({"--control-timeout", timeout}).status), 2) << timeout;
  }
}

// Idle connections are closed after the time-out, so that sixteen of them lock nobody out for
// long; while they hold every place a newcomer is told so and let go.
TEST_F(PseudoTerminalTest, IdleControlConnectionsAreClosed) {
  std::string path = socketPath("idle");
  unlink(path.c_str());
  start({"--virtual-time", "--control", path, "--control-timeout", "0.5"});
  std::vector<std::unique_ptr<Control>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<Control>(path));
    ASSERT_TRUE(idle.back()->connected());
  }
  ASSERT_EQ(idle.front()->send("noise off"), "ok");  // all sixteen have been taken
  Control refused(path);
  EXPECT_EQ(refused.answer(), "error: 16 connections are open");
  EXPECT_TRUE(refused.ended());
  for (auto& c : idle) {
    EXPECT_EQ(c->answer(), "error: idle connection closed");
    EXPECT_TRUE(c->ended());
  }
  Control later(path);
  EXPECT_EQ(later.send("noise on"), "ok");
}

// Every signal that ends it by default ends it through its normal exit, which removes the
// control socket; a socket path replaced meanwhile is left to whoever replaced it.
TEST(ControlSocketFileTest, RemovedAtEveryEndingSignalAndOnlyIfItsOwn) {
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM}) {
    std::string path = socketPath("signal");
    unlink(path.c_str());
    testing_support::SimProcess sim(TQSENSE_SIM_EXECUTABLE, {"--control", path});
    ASSERT_FALSE(sim.path().empty());
    ASSERT_EQ(access(path.c_str(), F_OK), 0);
    kill(sim.pid(), signal);
    ASSERT_TRUE(endsWithin(sim.pid(), 1.0)) << strsignal(signal);
    int status = sim.stop();
    EXPECT_EQ(exitCode(status), 0) << strsignal(signal);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << strsignal(signal) << " left " << path;
  }

  enum class Replacement { kNone, kFile, kSocket, kSymlink };
  for (Replacement r :
       {Replacement::kNone, Replacement::kFile, Replacement::kSocket, Replacement::kSymlink}) {
    std::string path = socketPath("replaced"), other = path + ".other";
    unlink(path.c_str());
    unlink(other.c_str());
    testing_support::SimProcess sim(TQSENSE_SIM_EXECUTABLE, {"--control", path});
    ASSERT_FALSE(sim.path().empty());
    int holder = -1;
    if (r != Replacement::kNone) {
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
    if (r == Replacement::kFile) {
      std::ofstream(path) << "someone else's";
    } else if (r == Replacement::kSocket) {
      holder = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    } else if (r == Replacement::kSymlink) {
      std::ofstream(other) << "someone else's";
      ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
    }
    EXPECT_EQ(exitCode(sim.stop()), 0);
    struct stat left {};
    bool exists = lstat(path.c_str(), &left) == 0;
    EXPECT_EQ(exists, r != Replacement::kNone) << static_cast<int>(r);
    if (r == Replacement::kSymlink) {
      EXPECT_EQ(access(other.c_str(), F_OK), 0);
    }
    if (holder >= 0) close(holder);
    unlink(path.c_str());
    unlink(other.c_str());
  }
}

}  // namespace
