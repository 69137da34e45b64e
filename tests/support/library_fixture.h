// Puts the library and the kernel stand-in back to a freshly loaded state around every test.
#pragma once

#include <gtest/gtest.h>

#include "api/instrument_state.h"
#include "platform/standin/driver_model.h"
#include "support/fake_instrument.h"

namespace testing_support {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    tqsense::state = tqsense::InstrumentState{};
  }
  void TearDown() override {
    EXPECT_EQ(standin::violations(), std::vector<std::string>{});
    EXPECT_EQ(standin::liveHeapBlocks(), 0);
  }

  // Installs `fake` as the primary device object and opens it into deviceHandle, marked started,
  // so that requests can be sent without a start-up.
  void openStarted(FakeInstrument& fake) {
    standin::installDevice(tqsense::kPrimaryDeviceName, &fake);
    tqsense::state.deviceHandle =
        CreateFileA(tqsense::kPrimaryDeviceName, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    tqsense::state.secondaryDevice = 0;
    tqsense::state.started = 1;
    standin::clearCalls();
  }
};

}  // namespace testing_support
