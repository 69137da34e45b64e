// The simulated instrument as a real USB device, for the guest of run-guest: a FunctionFS
// function (a vendor-specific interface with an 8-byte bulk IN endpoint) whose control requests
// and reply packets a tqsim::Simulator answers. The guest's dummy_hcd connects it to the guest's
// own USB host stack, where the library reaches it through libusb and usbdevfs.
//
//   tqsense-usb-gadget FUNCTIONFS_DIR FAULT_DIR
//
// Faults: a file in FAULT_DIR, removed when it is carried out: "stall" stalls the next control
// request, "late-status" answers the next CMD_GET_STATUS 6 s late, "pull" unbinds the gadget from
// its controller instead of sending a measurement's reply packets. Tests only.
#include <endian.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tqsim/simulator.h"

namespace {

constexpr size_t kPacket = 8;

struct Descriptors {
  usb_functionfs_descs_head_v2 head;
  uint32_t fsCount;
  usb_interface_descriptor interface;
  usb_endpoint_descriptor_no_audio in;
} __attribute__((packed));

struct Strings {
  usb_functionfs_strings_head head;
} __attribute__((packed));

std::string faultDir;

// Whether the fault was asked for; it is used up.
bool take(const char* fault) {
  return unlink((faultDir + "/" + fault).c_str()) == 0;
}

bool writeAll(int fd, const void* data, size_t size) {
  return write(fd, data, size) == static_cast<ssize_t>(size);
}

// The reply packets of the last measurement, written to the IN endpoint one by one; a read of the
// host takes each.
class InEndpoint {
 public:
  explicit InEndpoint(const std::string& path) : path_(path) {}
  void send(std::deque<std::vector<uint8_t>> packets) {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_ = std::move(packets);
    ready_.notify_one();
  }
  void run() {
    int fd = -1;
    for (;;) {
      std::vector<uint8_t> packet;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !packets_.empty(); });
        packet = packets_.front();
        packets_.pop_front();
      }
      if (fd < 0) fd = open(path_.c_str(), O_RDWR);
      if (fd < 0 || write(fd, packet.data(), packet.size()) < 0) {
        if (fd >= 0) close(fd);
        fd = -1;  // the function was disabled; it opens again once enabled
      }
    }
  }

 private:
  std::string path_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<uint8_t>> packets_;
};

void unbindLater() {
  std::thread([] {
    std::ofstream udc("/sys/kernel/config/usb_gadget/tqsense/UDC");
    udc << "\n";
  }).detach();
}

void answer(int ep0, const usb_ctrlrequest& setup, tqsim::Simulator& sim, InEndpoint& in) {
  bool toHost = (setup.bRequestType & USB_DIR_IN) != 0;
  size_t length = le16toh(setup.wLength);
  if (take("stall")) {  // a read in an IN request, a write in an OUT request halts endpoint 0
    if (toHost) {
      (void)!read(ep0, nullptr, 0);
    } else {
      (void)!write(ep0, nullptr, 0);
    }
    return;
  }
  std::vector<uint8_t> stage(length);
  // An OUT request: its data stage (or none), then the status stage, which the read completes.
  if (!toHost && read(ep0, length > 0 ? stage.data() : nullptr, length) < 0) return;
  tqsim::Request request;
  request.deviceToHost = toHost;
  request.code = setup.bRequest;
  request.value = le16toh(setup.wValue);
  request.index = le16toh(setup.wIndex);
  if (toHost) {
    request.replyLength = request.code == tqsim::CMD_GET_STATUS
                              ? static_cast<uint32_t>(length)
                              : std::min<uint32_t>(request.index, static_cast<uint32_t>(length));
  } else {
    request.data = stage;
  }
  // Answered 6 s late: the host's first attempt has run out and its second attempt gets it.
  if (request.code == tqsim::CMD_GET_STATUS && take("late-status")) sleep(6);
  tqsim::Reply reply = sim.execute(request);
  if (tqsim::isMeasurement(request.code)) {
    if (take("pull")) {
      unbindLater();
      return;
    }
    std::deque<std::vector<uint8_t>> packets;
    for (size_t at = 0; at < reply.data.size(); at += kPacket) {
      size_t n = std::min(kPacket, reply.data.size() - at);
      packets.emplace_back(reply.data.begin() + at, reply.data.begin() + at + n);
    }
    in.send(std::move(packets));
  } else if (toHost) {
    (void)!write(ep0, reply.data.data(), std::min(reply.data.size(), length));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tqsense-usb-gadget FUNCTIONFS_DIR FAULT_DIR\n");
    return 2;
  }
  std::string ffs = argv[1];
  faultDir = argv[2];
  int ep0 = open((ffs + "/ep0").c_str(), O_RDWR);
  if (ep0 < 0) {
    std::perror("ep0");
    return 1;
  }
  Descriptors d{};
  d.head.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  d.head.length = htole32(sizeof d);
  d.head.flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
  d.fsCount = htole32(2);
  d.interface = {sizeof d.interface, USB_DT_INTERFACE, 0, 0, 1, USB_CLASS_VENDOR_SPEC, 0, 0, 0};
  d.in = {
      sizeof d.in, USB_DT_ENDPOINT, 1 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, htole16(kPacket), 0};
  Strings s{};
  s.head.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
  s.head.length = htole32(sizeof s);
  if (!writeAll(ep0, &d, sizeof d) || !writeAll(ep0, &s, sizeof s)) {
    std::perror("descriptors");
    return 1;
  }
  tqsim::Options options;
  options.noise = tqsim::Noise::kOff;
  auto sim = tqsim::Simulator::create("modulated-120", options);
  InEndpoint in(ffs + "/ep1");
  std::thread([&in] { in.run(); }).detach();
  std::printf("gadget ready\n");
  std::fflush(stdout);
  for (;;) {
    usb_functionfs_event events[4];
    ssize_t n = read(ep0, events, sizeof events);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EL2HLT) continue;
      std::perror("ep0 events");
      return 1;
    }
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
      if (events[i].type == FUNCTIONFS_SETUP) answer(ep0, events[i].u.setup, *sim, in);
    }
  }
}
