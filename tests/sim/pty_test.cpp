// tqsense-sim on a pseudo-terminal, driven by a host's own serial-port callbacks.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

class PseudoTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tqsense::state = tqsense::InstrumentState{};
    ASSERT_FALSE(sim.path().empty()) << "tqsense-sim printed no terminal";
    line = testing_support::openRawTerminal(sim.path());
    ASSERT_GE(line, 0) << sim.path();
  }
  void TearDown() override {
    TQ_Shutdown();
    if (line >= 0) close(line);
    int status = sim.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  testing_support::SimProcess sim{TQSENSE_SIM_EXECUTABLE,
                                  {"--virtual-time", "--preset", "ntsc-grey"}};
};

TEST_F(PseudoTerminalTest, HostWithItsOwnSerialCodeMeasures) {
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

}  // namespace
