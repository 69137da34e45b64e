// tqsense-sim on a pseudo-terminal, driven by a host's own serial-port callbacks; its control
// socket, a host that stops reading, and its end with its parent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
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
  std::string send(const std::string& command) {
    std::string text = command + "\n", answer;
    if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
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

}  // namespace
