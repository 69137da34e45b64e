// The kernel stand-in's own contract, which every test of the driver link leans on: its virtual
// clock, the states of an overlapped request, the misuse it reports, and its heap faults. A change
// to the stand-in that would let a library fault pass unseen fails here.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "standin/driver_model.h"
#include "support/param_cases.h"

namespace {

using standin::IoCompletion;
using testing_support::operator<<;

constexpr const char* kDevice = "\\\\.\\standin-test";
constexpr DWORD kCode = 0x222059;

// Completes every request as scripted and remembers what it was given.
class ScriptedDriver : public standin::DriverModel {
 public:
  IoCompletion completion = IoCompletion::now(0);
  std::vector<standin::IoRequest> seen;

  // Records the request before answering, so a test can check the code, sizes and output pointer
  // that reached the driver even when the request fails or stays pending.
  standin::IoCompletion handle(const standin::IoRequest& request) override {
    seen.push_back(request);
    return completion;
  }
};

class StandInTest : public ::testing::Test {
 protected:
  // The order matters: reset() comes first because it would undo the set-up that follows, and
  // clearCalls() comes last so that a test's log starts empty although the device and event are
  // already open.
  void SetUp() override {
    standin::reset();
    standin::installDevice(kDevice, &driver);
    device = CreateFileA(kDevice, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // Manual reset, initially unsignalled. The event stays signalled after a wait succeeds, so
    // GetOverlappedResult can wait on it again without hanging.
    event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    standin::clearCalls();
  }
  void TearDown() override { standin::reset(); }

 public:
  // The record, buffers and byte count are members because a pending request goes on using them
  // after this returns. They are public so that the plain functions in the misuse table can reach
  // them through a StandInTest reference.
  BOOL send(IoCompletion completion) {
    driver.completion = completion;
    return DeviceIoControl(device, kCode, input, sizeof input, output, sizeof output, &bytes,
                           &overlapped);
  }

  ScriptedDriver driver;
  HANDLE device = nullptr;
  HANDLE event = nullptr;
  OVERLAPPED overlapped = {};
  uint8_t input[10] = {};
  uint8_t output[8] = {};
  DWORD bytes = 0;
};

TEST_F(StandInTest, ClockIsVirtualAndMovesOnlyBySleepWaitsAndTheTest) {
  EXPECT_EQ(standin::clockMs(), 0u);
  EXPECT_EQ(GetTickCount(), 0u);
  Sleep(500);
  EXPECT_EQ(GetTickCount(), 500u);
  standin::advanceClock(20);
  EXPECT_EQ(GetTickCount(), 520u);
  // A wait for an event that nothing will signal lasts its whole time-out.
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_TIMEOUT);
  // 500 slept + 20 advanced + 5000 waited = 5520. The log below lists the sleep and the wait but
  // not advanceClock, and its 258 is WAIT_TIMEOUT.
  EXPECT_EQ(GetTickCount(), 5520u);
  EXPECT_EQ(standin::calls(),
            (std::vector<std::string>{"Sleep 500", "WaitForSingleObject 5000 = 258"}));
  standin::reset();
  EXPECT_EQ(standin::clockMs(), 0u);
}

TEST_F(StandInTest, RealTimeModeKeepsTheTimeAndSleepsForReal) {
  Sleep(1000);
  standin::setRealTime(true);
  auto begun = std::chrono::steady_clock::now();
  // Real time carries on from the virtual 1000 ms instead of starting again at zero, hence 1020
  // after a real sleep of 20.
  EXPECT_GE(standin::clockMs(), 1000u);
  Sleep(20);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(20));
  EXPECT_GE(standin::clockMs(), 1020u);
  standin::setRealTime(false);
  // Back in virtual mode the clock keeps the time it has reached and moves by exactly what is
  // slept, so equality can be checked again.
  uint32_t now = standin::clockMs();
  Sleep(5000);
  EXPECT_EQ(standin::clockMs(), now + 5000);
}

// One overlapped request from DeviceIoControl to its result, as the driver link goes through it:
// a wait of 1,000 ms, CancelIo after a time-out, then GetOverlappedResult with waiting.
struct OverlappedCase {
  const char* name;
  IoCompletion completion;
  BOOL sent;
  DWORD errorAfterSend;
  DWORD waitOutcome;
  uint32_t waitedMs;
  BOOL result;
  // The byte count if result is TRUE, otherwise the error code from GetLastError.
  DWORD bytesOrError;
};
// The rows at 1000 and 1001 ms pin the edge of the 1,000 ms wait: a completion due exactly at the
// time-out still counts as signalled, one a millisecond later does not.
const OverlappedCase kOverlappedCases[] = {
    {"completes at once", IoCompletion::now(5), TRUE, 0, WAIT_OBJECT_0, 0, TRUE, 5},
    {"completes later", IoCompletion::later(7, 300), FALSE, ERROR_IO_PENDING, WAIT_OBJECT_0, 300,
     TRUE, 7},
    {"completes on the time-out", IoCompletion::later(7, 1000), FALSE, ERROR_IO_PENDING,
     WAIT_OBJECT_0, 1000, TRUE, 7},
    {"completes after the time-out and is cancelled", IoCompletion::later(7, 1001), FALSE,
     ERROR_IO_PENDING, WAIT_TIMEOUT, 1000, FALSE, ERROR_OPERATION_ABORTED},
    {"never completes and is cancelled", IoCompletion::never(), FALSE, ERROR_IO_PENDING,
     WAIT_TIMEOUT, 1000, FALSE, ERROR_OPERATION_ABORTED},
    {"fails later", IoCompletion::fail(1167, 200), FALSE, ERROR_IO_PENDING, WAIT_OBJECT_0, 200,
     FALSE, 1167},
};
using OverlappedTest = testing_support::Cases<StandInTest, OverlappedCase>;

TEST_P(OverlappedTest, RequestGoesThroughItsStates) {
  const OverlappedCase& c = GetParam();
  overlapped.hEvent = event;
  EXPECT_EQ(send(c.completion), c.sent);
  // The last error means something only after a failed call, so the row that completes at once
  // skips this check.
  if (!c.sent) {
    EXPECT_EQ(GetLastError(), c.errorAfterSend);
  }
  ASSERT_EQ(driver.seen.size(), 1u);
  EXPECT_EQ(driver.seen[0].code, kCode);
  EXPECT_EQ(driver.seen[0].inputSize, sizeof input);
  EXPECT_EQ(driver.seen[0].output, output);
  EXPECT_EQ(driver.seen[0].outputSize, sizeof output);

  DWORD outcome = WaitForSingleObject(event, 1000);
  EXPECT_EQ(outcome, c.waitOutcome);
  EXPECT_EQ(standin::clockMs(), c.waitedMs);
  if (outcome == WAIT_TIMEOUT) {
    CancelIo(device);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // the cancelled request completed
  }
  DWORD got = 0;
  BOOL result = GetOverlappedResult(device, &overlapped, &got, TRUE);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(result ? got : GetLastError(), c.bytesOrError);
  EXPECT_EQ(standin::clockMs(), c.waitedMs);  // a cancelled request ends at once
  // Closing the event of a request still in flight is itself a violation, so the empty list below
  // also shows that the request had ended.
  CloseHandle(event);
  EXPECT_EQ(standin::violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(, OverlappedTest, ::testing::ValuesIn(kOverlappedCases),
                         testing_support::RowName());

TEST_F(StandInTest, RefusedRequestFailsAtOnceAndLeavesNothingInFlight) {
  overlapped.hEvent = event;
  EXPECT_EQ(send(IoCompletion::refuse(31)), FALSE);
  EXPECT_EQ(GetLastError(), 31u);
  // A refused request never signals its event, so the wait runs out, and the event can then be
  // closed without a violation.
  EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_TIMEOUT);
  CloseHandle(event);
  // The record is free again.
  event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  overlapped.hEvent = event;
  // Sends the same OVERLAPPED again, which would be reported as reuse if the refused request still
  // held it.
  EXPECT_EQ(send(IoCompletion::now(1)), TRUE);
  EXPECT_EQ(standin::violations(), std::vector<std::string>{});
}

// Misuse that the real system punishes with corrupted memory or a hang is reported.
TEST_F(StandInTest, ReportsMisuseOfTheInterface) {
  struct Case {
    const char* name;
    void (*misuse)(StandInTest&);
  } cases[] = {
      {"event closed in flight",
       [](StandInTest& t) {
         t.overlapped.hEvent = t.event;
         t.send(IoCompletion::never());
         CloseHandle(t.event);
       }},
      {"record reused in flight",
       [](StandInTest& t) {
         t.overlapped.hEvent = t.event;
         t.send(IoCompletion::never());
         t.send(IoCompletion::now(0));
       }},
      {"result awaited of a request that never completes",
       [](StandInTest& t) {
         t.overlapped.hEvent = t.event;
         t.send(IoCompletion::never());
         DWORD got = 0;
         GetOverlappedResult(t.device, &t.overlapped, &got, TRUE);
       }},
      {"request without a record",
       [](StandInTest& t) {
         DeviceIoControl(t.device, kCode, nullptr, 0, nullptr, 0, &t.bytes, nullptr);
       }},
      {"unknown handle closed", [](StandInTest&) { CloseHandle(reinterpret_cast<HANDLE>(0x3)); }},
      {"wait on an unknown handle",
       [](StandInTest&) { WaitForSingleObject(reinterpret_cast<HANDLE>(0x3), 0); }},
      {"infinite wait that never ends",
       [](StandInTest& t) { WaitForSingleObject(t.event, INFINITE); }},
  };
  for (const Case& c : cases) {
    // Several cases leave a request in flight, so each starts from a fresh device, event and
    // violation list. Without this the count of one would add up from case to case.
    SetUp();
    c.misuse(*this);
    EXPECT_EQ(standin::violations().size(), 1u) << c.name;
  }
}

TEST_F(StandInTest, DevicesOpenByTheirNamesOnly) {
  EXPECT_EQ(CreateFileA("\\\\.\\nothing", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(standin::openHandles(), 2);  // the device and the event of the fixture
  CloseHandle(device);
  CloseHandle(event);
  EXPECT_EQ(standin::openHandles(), 0);
  // Installing a null driver takes the name away, so the open that worked in SetUp now fails like
  // that of an unknown name.
  standin::installDevice(kDevice, nullptr);
  EXPECT_EQ(CreateFileA(kDevice, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(standin::calls(),
            (std::vector<std::string>{"CreateFileA \\\\.\\nothing = fail", "CloseHandle device",
                                      "CloseHandle event",
                                      std::string("CreateFileA ") + kDevice + " = fail"}));
}

TEST_F(StandInTest, HeapFailsTheAllocationsItIsToldTo) {
  // Lets one allocation through, then fails the next two: 40 bytes succeeds, both requests for 8
  // fail, and 256 succeeds.
  standin::failHeapAllocations(2, 1);
  void* first = HeapAlloc(GetProcessHeap(), 0, 40);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 8), nullptr);
  EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 8), nullptr);
  void* fourth = HeapAlloc(GetProcessHeap(), 0, 256);
  EXPECT_NE(fourth, nullptr);
  // Failed allocations are left out of both the count and the sizes. Freeing lowers only the
  // number of live blocks, so the count is still 2 at the end.
  EXPECT_EQ(standin::heapAllocations(), 2);
  EXPECT_EQ(standin::liveHeapBlocks(), 2);
  EXPECT_EQ(standin::heapAllocationSizes(), (std::vector<size_t>{40, 256}));
  HeapFree(GetProcessHeap(), 0, first);
  HeapFree(GetProcessHeap(), 0, fourth);
  EXPECT_EQ(standin::liveHeapBlocks(), 0);
  EXPECT_EQ(standin::heapAllocations(), 2);
}

}  // namespace
