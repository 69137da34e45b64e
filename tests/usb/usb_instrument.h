// The simulated instrument as a USB device under umockdev: a device in the emulated sysfs and a
// handler of its usbdevfs node that answers what libusb asks of the kernel (claims, kernel
// drivers, URBs) from a tqsim::Simulator: control requests on endpoint 0, the reply packets of
// the measurements on its IN endpoint. Tests only; the process runs under umockdev-wrapper.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tqsim/simulator.h"

namespace usbtest {

struct UsbIds {
  uint16_t vendor;
  uint16_t product;
};

enum class InEndpoint { kBulk, kInterrupt };

// Faults of the USB side, each for the next request it applies to (the simulator's own faults
// are injected into the simulator).
enum class UsbFault {
  kStallControl,  // the next control request is answered with a stall
  kStallIn,       // the next read of the IN endpoint stalls; it stays halted until cleared
  kPullAtRead,    // the device is pulled while the next read of the IN endpoint waits
};

class UsbInstrument {
 public:
  // Adds the device to the testbed as bus 1, device `address`, and plugs it in.
  UsbInstrument(UMockdevTestbed* testbed, tqsim::Simulator& simulator, UsbIds ids, int address,
                InEndpoint endpoint = InEndpoint::kBulk);
  ~UsbInstrument();
  UsbInstrument(const UsbInstrument&) = delete;
  UsbInstrument& operator=(const UsbInstrument&) = delete;

  // Plugs the device in again after it was pulled: sysfs and its node as before.
  void plug();
  // Takes it out of sysfs; what is under way ends with ENODEV (a kPullAtRead fault does both).
  void pull();
  bool plugged() const;

  void inject(UsbFault fault);
  // A kernel driver of this name bound to the interface ("" for none).
  void bindKernelDriver(const std::string& name);
  std::string kernelDriver() const;
  // Another program holds the interface: claims fail with EBUSY.
  void claimElsewhere(bool claimed);
  bool claimed() const;  // by the library
  int clearedHalts() const;

  // Runs f on the simulator while no request is being answered.
  template <typename F>
  auto withSimulator(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(simulator_);
  }

 private:
  struct Urb;
  static gboolean onIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);
  static gboolean onUrbReady(gpointer urb);
  static gboolean onReapIdle(gpointer self);

  std::string record() const;
  bool handle(UMockdevIoctlClient* client);
  void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void control(Urb* urb);
  void read(Urb* urb);
  void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void interfaceIoctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void complete(Urb* urb, int status, int length, uint32_t delayMs);
  void ready(Urb* urb);
  void answerReap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void disconnect();

  UMockdevTestbed* testbed_;
  tqsim::Simulator& simulator_;
  UsbIds ids_;
  int address_;
  InEndpoint endpoint_;
  std::string sysPath_;
  std::string node_;
  UMockdevIoctlBase* handler_ = nullptr;

  mutable std::mutex mutex_;
  GMainContext* context_ = nullptr;  // umockdev's worker, which runs the handler
  bool gone_ = false;
  std::string driver_;
  std::string detachedDriver_;  // the kernel driver that the library detached
  bool busyElsewhere_ = false;
  bool claimed_ = false;
  bool inHalted_ = false;
  int clearedHalts_ = 0;
  std::deque<UsbFault> faults_;
  std::deque<std::vector<uint8_t>> packets_;  // reply packets of the last measurement
  uint32_t firstPacketDelayMs_ = 0;
  std::vector<Urb*> submitted_;  // not yet completed
  std::deque<Urb*> reapable_;
  UMockdevIoctlClient* heldReap_ = nullptr;  // a reap that waits for a completion
  UMockdevIoctlData* heldReapArg_ = nullptr;
  GSource* heldReapTimer_ = nullptr;
  bool lastReapGaveUrb_ = false;
};

}  // namespace usbtest
