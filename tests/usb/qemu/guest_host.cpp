// The host side in the guest of run-guest: libtqsense.so, loaded as a host loads it, reaching the
// simulated instrument (gadget.cpp) through the guest kernel's own USB stack: usbcore, usbdevfs
// and dummy_hcd. Prints a line per check and "qemu: N passed, N failed".
//
//   tqsense-usb-guest LIBTQSENSE FAULT_DIR UDC_FILE
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "library_exports.h"
#include "tqsense/tqsense.h"
#include "tqsim/simulator.h"

namespace {

usbtest::Exports tq;

int passed = 0;
int failed = 0;
std::string faults;

void check(bool ok, const std::string& name, const std::string& detail) {
  // What a check saw is printed when it failed.
  std::printf("[%s] %s%s%s\n", ok ? " ok " : "FAIL", name.c_str(), ok ? "" : ": ",
              ok ? "" : detail.c_str());
  std::fflush(stdout);
  (ok ? passed : failed)++;
}

std::string lastError() {
  uint8_t isSystem = 0;
  uint32_t code = tq.detailedError(&isSystem);
  return (isSystem ? "system code " : "code 0x") + (isSystem ? std::to_string(code) : [code] {
           char hex[16];
           std::snprintf(hex, sizeof hex, "%x", code);
           return std::string(hex);
         }());
}

bool systemCode(uint32_t expected) {
  uint8_t isSystem = 0;
  return tq.detailedError(&isSystem) == expected && isSystem == 1;
}

// Checks a call's result: `succeeds`, or fails with the system code `code`.
void expect(uint8_t result, bool succeeds, uint32_t code, const std::string& name) {
  bool ok = succeeds ? result == 1 : result == 0 && systemCode(code);
  check(ok, name, "result " + std::to_string(result) + ", " + lastError());
}

void fault(const char* name) {
  std::ofstream(faults + "/" + name) << "\n";
}

uint8_t freeRunning() {
  uint32_t counts[8], ticks[8];
  return tq.readings(1000, counts, ticks, 1);
}

struct Values {
  DeviceInfo info{};
  float rate = 0, x = 0, y = 0, z = 0;
  bool ok = false;
  std::string error;
};

Values session(const std::function<uint8_t(DeviceInfo*)>& start) {
  Values v;
  v.ok = start(&v.info) == 1;
  tq.refreshRate(&v.rate);
  v.ok = v.ok && tq.xyz(20, &v.x, &v.y, &v.z) == 1;
  v.error = lastError();
  tq.shutdown();
  return v;
}

bool same(const Values& a, const Values& b) {
  return std::memcmp(&a.info, &b.info, sizeof a.info) == 0 &&
         std::memcmp(&a.rate, &b.rate, sizeof a.rate) == 0 &&
         std::memcmp(&a.x, &b.x, sizeof a.x) == 0 && std::memcmp(&a.y, &b.y, sizeof a.y) == 0 &&
         std::memcmp(&a.z, &b.z, sizeof a.z) == 0;
}

double secondsOf(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Starts the instrument, waiting for it to be enumerated after it was plugged in.
bool startWithin(double seconds) {
  DeviceInfo info;
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (tq.startup(&info) != 1) {
    tq.shutdown();
    if (std::chrono::steady_clock::now() > until) return false;
    usleep(100000);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tqsense-usb-guest LIBTQSENSE FAULT_DIR UDC_FILE\n");
    return 2;
  }
  std::string error = usbtest::loadExports(argv[1], tq);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  faults = argv[2];
  std::string udc = argv[3];

  // First, while the gadget's simulator is fresh: the same values as over the serial link.
  Values usb = session([](DeviceInfo* info) { return tq.startup(info); });
  check(usb.ok && usb.info.modelCode == 0x302, "start-up, refresh rate and X, Y, Z over USB",
        usb.error);
  tqsim::Options options;
  options.noise = tqsim::Noise::kOff;
  auto sim = tqsim::Simulator::create("modulated-120", options);
  Values serial =
      session([&](DeviceInfo* info) { return tq.startupComm(info, sim->serialCallbacks()); });
  char detail[160];
  std::snprintf(detail, sizeof detail, "USB %.9g Hz, X %.9g; serial %.9g Hz, X %.9g", usb.rate,
                usb.x, serial.rate, serial.x);
  check(same(usb, serial), "bit for bit as over the serial link", detail);

  DeviceInfo info;
  expect(tq.startup(&info), true, 0, "start-up again");
  fault("stall");
  expect(freeRunning(), false, EPIPE, "a stalled control request: EPIPE");
  expect(freeRunning(), true, 0, "the next request after the stall");

  fault("pull");
  // The read under way, and requests right after it, end with the bus's error (EIO) until the
  // hub has seen the device go; from then on with ENODEV.
  uint8_t result = freeRunning();
  check(result == 0 && (systemCode(ENODEV) || systemCode(EIO)),
        "unplugged during a measurement: ENODEV or EIO", lastError());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (freeRunning() == 0 && systemCode(EIO) && std::chrono::steady_clock::now() < until) {
    usleep(20000);
  }
  check(systemCode(ENODEV), "unplugged: requests fail with ENODEV within 2 s", lastError());
  tq.shutdown();
  usleep(500000);
  expect(tq.startup(&info), false, ENOENT, "unplugged: start-up finds no device");
  tq.shutdown();
  std::ofstream(udc) << "dummy_udc.0\n";
  bool back = startWithin(10);
  check(back, "plugged back: start-up", lastError());
  expect(freeRunning(), true, 0, "plugged back: a measurement");
  tq.shutdown();

  fault("late-status");
  bool started = false;
  double took = secondsOf([&] { started = tq.startup(&info) == 1; });
  std::snprintf(detail, sizeof detail, "%.2f s, %s", took, lastError().c_str());
  check(started && took >= 5.0 && took < 9.0,
        "a status answer 6 s late: the first attempt's 5 s time-out, then the second attempt",
        detail);
  tq.shutdown();

  std::printf("qemu: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
