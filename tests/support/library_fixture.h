// Puts the library and the kernel stand-in back to a freshly loaded state around every test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/instrument_state.h"
#include "standin/driver_model.h"
#include "support/fake_instrument.h"
#include "support/fake_serial.h"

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

  // The time-outs of every wait the link made, in order.
  static std::vector<uint32_t> waits() {
    std::vector<uint32_t> found;
    const std::string prefix = "WaitForSingleObject ";
    for (const std::string& line : standin::calls()) {
      if (line.compare(0, prefix.size(), prefix) != 0) continue;
      found.push_back(static_cast<uint32_t>(std::stoul(line.substr(prefix.size()))));
    }
    return found;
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

  // Puts the library on `line`'s serial callbacks, marked started, without a start-up.
  static void serialStarted(FakeSerial& line) {
    tqsense::state.serialMode = 1;
    tqsense::state.serialCallbacks = &line.callbacks;
    tqsense::state.started = 1;
  }
};

}  // namespace testing_support
