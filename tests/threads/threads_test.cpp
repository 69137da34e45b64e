// Calls from two threads at once: a call refused because another is running leaves the running
// call's outcome alone, and the refused thread alone learns of its refusal. Also built with
// ThreadSanitizer (scripts/test), which reports any access of the one state that the two threads
// make without the call flag ordering them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <string>
#include <thread>

#include "support/fake_serial.h"
#include "support/instant_serial_instrument.h"
#include "support/library_fixture.h"

namespace {

using namespace tqsense;
using testing_support::FakeSerial;
using testing_support::InstantSerialInstrument;

constexpr uint32_t kBusy = 170;  // ERROR_BUSY
const uint32_t kZeros[8] = {};

class ThreadsTest : public testing_support::LibraryTest {
 protected:
  void started(const SerialCallbacks* line) {
    state.serialMode = 1;
    state.serialCallbacks = line;
    state.started = 1;
    state.refreshRate = 60.0f;
  }
};

struct Outcome {
  uint8_t result = 0xFF;
  uint32_t code = 0;
  uint8_t isSystem = 0xFF;
};

Outcome lastOutcome(uint8_t result) {
  Outcome o;
  o.result = result;
  o.code = TQ_GetDetailedError(&o.isSystem);
  return o;
}

// A second thread is refused while the first waits in a read of its level scan; it asks for its
// error only after the first call has gone on through its measurement and returned.
TEST_F(ThreadsTest, TheRefusalStaysWithTheRefusedThreadAndOutOfTheRunningCall) {
  FakeSerial fake;
  started(&fake.callbacks);
  fake.queueLevels(100, 600);
  fake.queueMeasure(1, kZeros, kZeros, kZeros);  // status 1: values written, a warning
  std::promise<void> ask;
  std::shared_future<void> asked = ask.get_future().share();
  std::thread second;
  Outcome refused, reported;
  uint32_t codeBefore = 0, codeAfter = 0;
  uint8_t systemBefore = 0, systemAfter = 0;
  fake.inside = [&](const std::string& in) {
    if (in != "read" || second.joinable()) return;
    codeBefore = state.lastError;
    systemBefore = state.lastErrorIsSystem;
    std::promise<void> made;
    std::future<void> refusalMade = made.get_future();
    second = std::thread([&, made = std::move(made)]() mutable {
      uint8_t byte = 0;
      refused.result = TQ_ReadEEPROM(0, &byte);
      made.set_value();
      asked.wait();
      reported = lastOutcome(refused.result);
    });
    refusalMade.wait();
    codeAfter = state.lastError;
    systemAfter = state.lastErrorIsSystem;
  };
  float x = NAN, y = NAN, z = NAN;
  Outcome running = lastOutcome(TQ_GetXYZ(1, &x, &y, &z));
  ask.set_value();
  second.join();
  fake.inside = nullptr;

  EXPECT_EQ(codeAfter, codeBefore) << "the refused call wrote the running call's error";
  EXPECT_EQ(systemAfter, systemBefore);
  EXPECT_EQ(running.result, 0);
  EXPECT_EQ(running.code, static_cast<uint32_t>(WARN_DEVICE_STATUS_1));
  EXPECT_EQ(running.isSystem, 0);
  EXPECT_FALSE(std::isnan(x) || std::isnan(y) || std::isnan(z)) << "status 1 values not written";
  EXPECT_EQ(reported.result, 0);
  EXPECT_EQ(reported.code, kBusy);
  EXPECT_EQ(reported.isSystem, 1);

  // The refused thread's next call that runs reports its own outcome again.
  std::thread later([&] {
    uint8_t byte = 0;
    reported = lastOutcome(TQ_ReadEEPROM(600, &byte));
  });
  later.join();
  EXPECT_EQ(reported.result, 1);
  EXPECT_EQ(reported.code, 0u);
}

// Free-running contention: one thread measures over and over (every measurement flagged with
// status 1) while another calls the library as fast as it can. Every measurement that ran wrote
// its values and returned 0 for its warning; every refused call, on either thread, reports
// ERROR_BUSY on its own thread. A thread asks for its error only after a refusal: the code of a
// call that ran is the last call's on any thread, which the other thread may have made meanwhile.
TEST_F(ThreadsTest, ContendingCallersEachSeeTheirOwnOutcome) {
  InstantSerialInstrument instrument;
  instrument.measureStatus = 1;
  started(instrument.callbacks());
  std::atomic<bool> done{false};
  int otherRefusedWrong = 0, otherRefused = 0;
  std::thread other([&] {
    while (!done.load()) {
      uint8_t byte = 0;
      if (TQ_ReadEEPROM(0, &byte) == 1) {
        std::this_thread::yield();
        continue;
      }
      Outcome o = lastOutcome(0);
      ++otherRefused;
      if (o.code != kBusy || o.isSystem != 1) ++otherRefusedWrong;
    }
  });
  // Refused measurements are made again, until 200 have run (or, on a machine that starves this
  // thread, a bounded number of attempts has been made).
  int ran = 0, wrong = 0;
  for (int attempt = 0; ran < 200 && attempt < 100000; ++attempt) {
    float x = NAN, y = NAN, z = NAN;
    uint8_t result = TQ_GetXYZ(1, &x, &y, &z);
    if (result == 0 && std::isnan(x)) {
      Outcome o = lastOutcome(result);
      if (o.code == kBusy && o.isSystem == 1) continue;  // refused
    }
    ++ran;
    if (result != 0 || std::isnan(x) || std::isnan(y) || std::isnan(z)) ++wrong;
  }
  done = true;
  other.join();
  EXPECT_EQ(ran, 200);
  EXPECT_EQ(wrong, 0) << "of " << ran << " measurements that ran";
  EXPECT_EQ(otherRefusedWrong, 0) << "of " << otherRefused << " refusals";
}

}  // namespace
