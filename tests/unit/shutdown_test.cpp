// Error reporting and shut-down, which need no instrument.
#include <gtest/gtest.h>

#include "support/library_fixture.h"
#include "tqsense/tqsense.h"

namespace {

using namespace tqsense;
using testing_support::FakeInstrument;

class ShutdownTest : public testing_support::LibraryTest {};

TEST_F(ShutdownTest, DetailedErrorRightAfterLoading) {
  // Starts at 7, neither flag value, so the 0 below proves that the call wrote it.
  uint8_t isSystem = 7;
  EXPECT_EQ(TQ_GetDetailedError(&isSystem), 0u);
  EXPECT_EQ(isSystem, 0);
}

TEST_F(ShutdownTest, DetailedErrorChangesNothingAndAcceptsNull) {
  failSystem(0x20002);
  EXPECT_EQ(TQ_GetDetailedError(nullptr), 0x20002u);
  uint8_t isSystem = 0;
  EXPECT_EQ(TQ_GetDetailedError(&isSystem), 0x20002u);
  EXPECT_EQ(isSystem, 1);
  EXPECT_EQ(state.lastError, 0x20002u);
  EXPECT_EQ(state.lastErrorIsSystem, 1);
}

TEST_F(ShutdownTest, RightAfterLoadingFindsNoDevice) {
  TQ_Shutdown();
  uint8_t isSystem = 1;
  EXPECT_EQ(TQ_GetDetailedError(&isSystem), static_cast<uint32_t>(ERR_NOT_STARTED));
  EXPECT_EQ(isSystem, 0);
  EXPECT_EQ(state.deviceHandle, nullptr);
  EXPECT_EQ(state.started, 0);
  EXPECT_TRUE(standin::calls().empty());
}

TEST_F(ShutdownTest, TwiceAfterADriverStartClosesOnce) {
  FakeInstrument fake;
  openStarted(fake);
  state.refreshRate = 60.0f;
  state.steadyLight = 1;
  state.baseMatrix[1][2] = 3.5f;
  failSystem(1167);  // what the last call left; closing the device object clears it

  TQ_Shutdown();
  EXPECT_EQ(state.lastError, 0u);
  EXPECT_EQ(state.lastErrorIsSystem, 0);
  EXPECT_EQ(standin::calls(), std::vector<std::string>{"CloseHandle device"});
  EXPECT_EQ(standin::openHandles(), 0);
  EXPECT_EQ(state.deviceHandle, nullptr);
  EXPECT_EQ(state.started, 0);
  EXPECT_EQ(state.refreshRate, 0.0f);
  // Shut-down clears the started flag and the refresh rate, but the light setting and the matrix
  // outlive it.
  EXPECT_EQ(state.steadyLight, 1);
  EXPECT_EQ(state.baseMatrix[1][2], 3.5f);

  // The handle is already null, so this call reports ERR_NOT_STARTED and the log stays at one
  // entry.
  TQ_Shutdown();
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_NOT_STARTED));
  EXPECT_EQ(standin::calls().size(), 1u);
}

TEST_F(ShutdownTest, OverTheSerialLinkClosesNothingAndKeepsTheError) {
  state.serialMode = 1;
  state.started = 1;
  state.refreshRate = 75.0f;
  fail(ERR_TIMEOUT);
  TQ_Shutdown();
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_TIMEOUT));
  EXPECT_EQ(state.started, 0);
  EXPECT_EQ(state.refreshRate, 0.0f);
  EXPECT_EQ(state.serialMode, 1u);
  EXPECT_EQ(state.deviceHandle, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(standin::calls().empty());
}

}  // namespace
