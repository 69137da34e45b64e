// The USB device model behind umockdev: usbdevfs as libusb uses it, over a tqsim::Simulator.
#include "usb_instrument.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace usbtest {
namespace {

constexpr size_t kSetupSize = 8;
// Serves both as the packet size announced in the endpoint descriptor and as the size replies are
// cut into, so the two cannot drift apart.
constexpr size_t kPacket = 8;
constexpr uint8_t kInAddress = 0x81;
// Bits 5 and 6 of the setup packet's first byte give the kind of request: 0xC0 & 0x60 is 0x40, a
// vendor request, while 0x80 & 0x60 is 0, a standard one.
constexpr uint8_t kRequestTypeMask = 0x60;
constexpr uint8_t kVendorRequest = 0x40;
constexpr uint8_t kGetDescriptor = 6;
// How long a reap that finds nothing waits for a completion before it answers EAGAIN: libusb
// polls the node, which umockdev's socket always reports ready, so an idle loop would spin.
constexpr guint kReapIdleMs = 10;

// Lays the device descriptor (18 bytes) directly before the configuration (9 + 9 + 7 = 25 bytes).
// The total of 25 is written into the configuration, and control() finds it at offset 18, so a
// change of layout must update both. Ids go low byte first: 0x1234 becomes 34 12.
std::vector<uint8_t> descriptors(UsbIds ids, InEndpoint endpoint) {
  uint8_t type = endpoint == InEndpoint::kBulk ? 0x02 : 0x03;
  uint8_t interval = endpoint == InEndpoint::kBulk ? 0 : 1;
  return {// device: USB 2.0, class per interface, 64-byte endpoint 0, one configuration
          18, 1, 0x00, 0x02, 0, 0, 0, 64, static_cast<uint8_t>(ids.vendor),
          static_cast<uint8_t>(ids.vendor >> 8), static_cast<uint8_t>(ids.product),
          static_cast<uint8_t>(ids.product >> 8), 0x00, 0x01, 0, 0, 0, 1,
          // configuration 1, 25 bytes in all, one interface, bus powered, 100 mA
          9, 2, 25, 0, 1, 1, 0, 0x80, 50,
          // interface 0: vendor-specific, one endpoint
          9, 4, 0, 0, 1, 0xFF, 0, 0, 0,
          // endpoint 0x81, IN, 8-byte packets
          7, 5, kInAddress, type, kPacket, 0, interval};
}

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    text += digits;
  }
  return text;
}

// Turns a GLib failure into an exception. The message is copied before the error that owns its
// text is freed.
void check(bool ok, GError* error, const char* what) {
  if (ok) return;
  std::string message = std::string(what) + ": " + (error != nullptr ? error->message : "failed");
  if (error != nullptr) g_error_free(error);
  throw std::runtime_error(message);
}

}  // namespace

// One submitted request, from submit() until answerReap() deletes it. It owns a reference to the
// client's record and to its buffer, so both stay usable while the URB waits.
struct UsbInstrument::Urb {
  UsbInstrument* owner;
  UMockdevIoctlData* data;  // the client's usbdevfs_urb
  UMockdevIoctlData* buffer;
  GSource* timer = nullptr;

  usbdevfs_urb* urb() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
  uint8_t* bytes() const { return buffer->data; }
  // The timer's callback holds a bare pointer to this object, so the timer has to be destroyed
  // before the memory goes.
  ~Urb() {
    if (timer != nullptr) {
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    g_object_unref(buffer);
    g_object_unref(data);
  }
};

UsbInstrument::UsbInstrument(UMockdevTestbed* testbed, tqsim::Simulator& simulator, UsbIds ids,
                             int address, InEndpoint endpoint)
    : testbed_(testbed), simulator_(simulator), ids_(ids), address_(address), endpoint_(endpoint) {
  char node[32];
  // The bus and device numbers have three digits: address 7 gives /dev/bus/usb/001/007. The path
  // must be set before plug(), which writes it into the device record.
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", address);
  node_ = node;
  plug();
}

UsbInstrument::~UsbInstrument() {
  // Pulling first ends the URBs under way. The handler is then detached before the URBs it works
  // on are deleted, and a detach error is dropped because a destructor should not throw.
  if (plugged()) pull();
  GError* error = nullptr;
  umockdev_testbed_detach_ioctl(testbed_, node_.c_str(), &error);
  if (error != nullptr) g_error_free(error);
  g_object_unref(handler_);
  for (Urb* urb : submitted_) delete urb;
  for (Urb* urb : reapable_) delete urb;
}

// Describes the device in umockdev's text format: P is the sysfs path, N the node, E a property, A
// a text attribute and H a binary one in hex. The minor number is the address less one, so address
// 5 gives dev=189:4.
std::string UsbInstrument::record() const {
  char text[1024];
  std::snprintf(text, sizeof text,
                "P: /devices/pci0000:00/0000:00:14.0/usb1/1-%d\n"
                "N: bus/usb/001/%03d\n"
                "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=%s\n"
                "E: BUSNUM=001\nE: DEVNUM=%03d\n"
                "A: busnum=1\\n\nA: devnum=%d\\n\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\n"
                "A: speed=12\\n\nA: bConfigurationValue=1\\n\nA: dev=189:%d\\n\n"
                "A: manufacturer=tqsense\\n\nA: product=simulated colorimeter\\n\n"
                "H: descriptors=%s\n",
                address_, address_, node_.c_str(), address_, address_, ids_.vendor, ids_.product,
                address_ - 1, hex(descriptors(ids_, endpoint_)).c_str());
  return text;
}

void UsbInstrument::plug() {
  GError* error = nullptr;
  check(umockdev_testbed_add_from_string(testbed_, record().c_str(), &error), error,
        "adding the device");
  char path[128];
  std::snprintf(path, sizeof path, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%d", address_);
  sysPath_ = path;
  {
    // Only the state of one connection is reset. Queued faults, the bound driver and the count of
    // cleared halts carry over to the next plug.
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = false;
    claimed_ = false;
    inHalted_ = false;
    packets_.clear();
  }
  if (handler_ != nullptr) return;  // the node keeps its handler
  handler_ = umockdev_ioctl_base_new();
  // The handler gets a bare pointer to this object, so the object must neither move nor go away
  // while the handler is attached.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(onIoctl), this);
  check(umockdev_testbed_attach_ioctl(testbed_, node_.c_str(), handler_, &error), error,
        "attaching the handler");
}

void UsbInstrument::pull() {
  {
    // disconnect() expects the mutex to be held. It is released again before the testbed call,
    // which needs none of the handler's state.
    std::lock_guard<std::mutex> lock(mutex_);
    disconnect();
  }
  umockdev_testbed_remove_device(testbed_, sysPath_.c_str());
  sysPath_.clear();
}

bool UsbInstrument::plugged() const {
  return !sysPath_.empty();
}

void UsbInstrument::inject(UsbFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Faults form a queue and only the front one is looked at. A kStallIn at the front therefore
  // holds back a kStallControl behind it until the IN endpoint is read.
  faults_.push_back(fault);
}

void UsbInstrument::bindKernelDriver(const std::string& name) {
  // While the name is not empty, claims fail with EBUSY until the client detaches the driver.
  std::lock_guard<std::mutex> lock(mutex_);
  driver_ = name;
}

std::string UsbInstrument::kernelDriver() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return driver_;
}

void UsbInstrument::claimElsewhere(bool claimed) {
  std::lock_guard<std::mutex> lock(mutex_);
  busyElsewhere_ = claimed;
}

bool UsbInstrument::claimed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimed_;
}

int UsbInstrument::clearedHalts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clearedHalts_;
}

gboolean UsbInstrument::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* instrument = static_cast<UsbInstrument*>(self);
  std::lock_guard<std::mutex> lock(instrument->mutex_);
  // Timers are attached to this context, so delayed completions and idle reaps run from the same
  // main loop as the handler.
  instrument->context_ = g_main_context_get_thread_default();
  return instrument->handle(client) ? TRUE : FALSE;
}

bool UsbInstrument::handle(UMockdevIoctlClient* client) {
  gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  bool reaping = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
  // After a disconnect, reaps are still let through while ended URBs are queued, so the client can
  // collect their ENODEV status. Everything else fails at once.
  if (gone_ && !(reaping && !reapable_.empty())) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return true;
  }
  switch (request) {
    case USBDEVFS_SUBMITURB:
      submit(client, arg);
      return true;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      reap(client, arg);
      return true;
    case USBDEVFS_DISCARDURB:
      discard(client, arg);
      return true;
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
      // No capability flag is set, so the client must do without the optional usbdevfs features.
      uint32_t none = 0;
      std::memcpy(caps->data, &none, sizeof none);
      g_object_unref(caps);
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
    case USBDEVFS_CLEAR_HALT:
      interfaceIoctl(client, arg);
      return true;
    default:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return true;
  }
}

// Claims, kernel drivers and halts: what a device of one interface and one IN endpoint answers.
void UsbInstrument::interfaceIoctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  gulong request = umockdev_ioctl_client_get_request(client);
  int result = 0;
  int error = 0;
  if (request == USBDEVFS_GETDRIVER) {
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
    auto* getdriver = reinterpret_cast<usbdevfs_getdriver*>(d->data);
    // ENODATA is how usbdevfs says that no driver is bound, which libusb reads as an answer and
    // not as a failure.
    if (getdriver->interface != 0 || driver_.empty()) {
      result = -1;
      error = ENODATA;
    } else {
      std::snprintf(getdriver->driver, sizeof getdriver->driver, "%s", driver_.c_str());
    }
    g_object_unref(d);
  } else if (request == USBDEVFS_IOCTL) {
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
    auto* command = reinterpret_cast<usbdevfs_ioctl*>(d->data);
    if (command->ifno != 0) {
      result = -1;
      error = EINVAL;
    } else if (command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
      if (driver_.empty()) {
        result = -1;
        error = ENODATA;
      } else {
        // The name is kept so that a later USBDEVFS_CONNECT can bind the same driver again.
        detachedDriver_ = driver_;
        driver_.clear();
      }
    } else if (command->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
      // A claimed interface cannot get its kernel driver back, so the client has to release it
      // before it reattaches the driver.
      if (claimed_) {
        result = -1;
        error = EBUSY;
      } else {
        driver_ = detachedDriver_;
      }
    } else {
      result = -1;
      error = ENOTTY;
    }
    g_object_unref(d);
  } else {
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
    // The three remaining requests pass a pointer to one number: an endpoint address for a
    // clear-halt, an interface for a claim or release. It is copied out before the data is
    // released.
    unsigned int number = *reinterpret_cast<unsigned int*>(d->data);
    g_object_unref(d);
    if (request == USBDEVFS_CLEAR_HALT) {
      // Clearing another endpoint also succeeds, but changes nothing and is not counted.
      if (number == kInAddress) {
        inHalted_ = false;
        ++clearedHalts_;
      }
    } else if (number != 0) {
      result = -1;
      error = EINVAL;
    } else if (request == USBDEVFS_CLAIMINTERFACE) {
      if (busyElsewhere_ || !driver_.empty()) {
        result = -1;
        error = EBUSY;
      } else {
        claimed_ = true;
      }
    } else {
      claimed_ = false;
    }
  }
  umockdev_ioctl_client_complete(client, result, error);
}

void UsbInstrument::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  auto* request = reinterpret_cast<usbdevfs_urb*>(data->data);
  // The buffer is a pointer inside the client's record, so it is followed from that field's
  // offset, for as many bytes as the record states.
  UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                                          request->buffer_length, nullptr);
  Urb* urb = new Urb{this, data, buffer};
  // Must be listed before it is dispatched: ready() removes it from this list, and a URB left
  // waiting has to be found here by discard() or disconnect().
  submitted_.push_back(urb);
  urb->urb()->actual_length = 0;
  if (request->type == USBDEVFS_URB_TYPE_CONTROL && request->endpoint == 0) {
    control(urb);
  } else if (request->endpoint == kInAddress) {
    read(urb);
  } else {
    complete(urb, -EPIPE, 0, 0);
  }
  // Submitting succeeds even when the transfer fails; the failure is in the URB's status. The URB
  // may already be reaped and deleted here, so it must not be touched.
  umockdev_ioctl_client_complete(client, 0, 0);
}

// A control request: the standard ones that a host may ask for, the instrument's vendor requests
// answered by the simulator as its driver link would carry them.
void UsbInstrument::control(Urb* urb) {
  const uint8_t* setup = urb->bytes();
  // The length is stored low byte first: 0x40, 0x01 is 320. The buffer must hold the 8 setup bytes
  // as well, so 16 data bytes need 24.
  size_t length = setup[6] | (setup[7] << 8);
  if (urb->urb()->buffer_length < static_cast<int>(kSetupSize + length)) {
    complete(urb, -EINVAL, 0, 0);
    return;
  }
  // Checked after the buffer size, so a malformed request does not use up the fault.
  if (!faults_.empty() && faults_.front() == UsbFault::kStallControl) {
    faults_.pop_front();
    complete(urb, -EPIPE, 0, 0);
    return;
  }
  uint8_t* stage = urb->bytes() + kSetupSize;
  if ((setup[0] & kRequestTypeMask) != kVendorRequest) {
    if (setup[0] == 0x80 && setup[1] == kGetDescriptor) {
      std::vector<uint8_t> all = descriptors(ids_, endpoint_);
      // The high byte of the value selects the descriptor: 1 is the device, 2 the configuration.
      // Other types start at the end, leave n at 0 and are answered with a stall.
      size_t offset = setup[3] == 1 ? 0 : setup[3] == 2 ? 18 : all.size();
      size_t n = std::min(length, all.size() - offset);
      if (setup[3] == 1) n = std::min<size_t>(n, 18);
      std::memcpy(stage, all.data() + offset, n);
      complete(urb, n > 0 ? 0 : -EPIPE, static_cast<int>(n), 0);
    } else {
      complete(urb, -EPIPE, 0, 0);
    }
    return;
  }
  tqsim::Request request;
  request.deviceToHost = (setup[0] & 0x80) != 0;
  request.code = setup[1];
  request.value = static_cast<uint16_t>(setup[2] | (setup[3] << 8));
  request.index = static_cast<uint16_t>(setup[4] | (setup[5] << 8));
  if (request.deviceToHost) {
    // Apart from the status request, a read takes its reply length from the index field, capped by
    // the setup length: index 20 with length 64 asks for 20 bytes.
    request.replyLength = request.code == tqsim::CMD_GET_STATUS
                              ? static_cast<uint32_t>(length)
                              : std::min<uint32_t>(request.index, static_cast<uint32_t>(length));
  } else {
    request.data.assign(stage, stage + length);
  }
  // Any new vendor request drops the packets that were not read from the measurement before it.
  packets_.clear();
  tqsim::Reply reply = simulator_.execute(request);
  if (tqsim::isMeasurement(request.code)) {
    // A late measurement delays the first IN packet, not the control request, which completes at
    // once below.
    firstPacketDelayMs_ = reply.lateMs;
    if (!reply.withheld) {
      // A 20-byte reply becomes packets of 8, 8 and 4 bytes. One that is cut short keeps only the
      // first, and a withheld one queues none, so its read waits until discarded.
      for (size_t at = 0; at < reply.data.size(); at += kPacket) {
        size_t n = std::min(kPacket, reply.data.size() - at);
        packets_.emplace_back(reply.data.begin() + at, reply.data.begin() + at + n);
        if (reply.cutShort) break;
      }
    }
    complete(urb, 0, static_cast<int>(length), 0);
    return;
  }
  if (reply.withheld) return;  // it stays under way until it is discarded
  size_t n = length;
  if (request.deviceToHost) {
    n = std::min(reply.data.size(), length);
    if (reply.cutShort) n /= 2;
    std::memcpy(stage, reply.data.data(), n);
  }
  complete(urb, 0, static_cast<int>(n), reply.lateMs);
}

// A read of the IN endpoint: the next reply packet of the measurement, when it is ready.
void UsbInstrument::read(Urb* urb) {
  if (!faults_.empty() && faults_.front() == UsbFault::kPullAtRead) {
    faults_.pop_front();
    // The URB is already in submitted_, so disconnect() ends it with the others and it needs no
    // completion here.
    disconnect();
    return;
  }
  if (!faults_.empty() && faults_.front() == UsbFault::kStallIn) {
    faults_.pop_front();
    // The halt outlasts the fault: later reads stall too, until a clear-halt for this endpoint or
    // a new plug.
    inHalted_ = true;
  }
  if (inHalted_) {
    complete(urb, -EPIPE, 0, 0);
    return;
  }
  if (packets_.empty()) return;  // nothing to send: under way until discarded
  std::vector<uint8_t> packet = packets_.front();
  packets_.pop_front();
  // Each read gets one packet, however large its buffer. What does not fit a smaller buffer is
  // dropped.
  size_t n = std::min<size_t>(packet.size(), static_cast<size_t>(urb->urb()->buffer_length));
  std::memcpy(urb->bytes(), packet.data(), n);
  uint32_t delayMs = firstPacketDelayMs_;
  // The delay is used up by the first packet, so the following ones are ready at once.
  firstPacketDelayMs_ = 0;
  complete(urb, 0, static_cast<int>(n), delayMs);
}

// Ends a URB now or after delayMs. Without a delay the URB may be deleted before this returns, if
// a reap was waiting. With one it stays in submitted_, where it can still be discarded.
void UsbInstrument::complete(Urb* urb, int status, int length, uint32_t delayMs) {
  urb->urb()->status = status;
  urb->urb()->actual_length = length;
  if (delayMs == 0) {
    ready(urb);
    return;
  }
  urb->timer = g_timeout_source_new(delayMs);
  g_source_set_callback(urb->timer, onUrbReady, urb, nullptr);
  g_source_attach(urb->timer, context_);
}

gboolean UsbInstrument::onUrbReady(gpointer data) {
  Urb* urb = static_cast<Urb*>(data);
  // Called from the main loop, so it takes the mutex itself, whereas the callers of complete()
  // already hold it.
  std::lock_guard<std::mutex> lock(urb->owner->mutex_);
  g_source_unref(urb->timer);
  // Cleared before ready(), which may delete the URB; its destructor would otherwise release the
  // timer a second time.
  urb->timer = nullptr;
  urb->owner->ready(urb);
  return G_SOURCE_REMOVE;
}

// The URB has ended: it can be reaped, and a reap that waits gets it at once.
void UsbInstrument::ready(Urb* urb) {
  submitted_.erase(std::remove(submitted_.begin(), submitted_.end(), urb), submitted_.end());
  reapable_.push_back(urb);
  if (heldReap_ != nullptr) {
    UMockdevIoctlClient* client = heldReap_;
    UMockdevIoctlData* arg = heldReapArg_;
    // The held reap is taken out of the members and its timer destroyed before the answer, so the
    // idle callback cannot answer the same client again.
    heldReap_ = nullptr;
    heldReapArg_ = nullptr;
    g_source_destroy(heldReapTimer_);
    g_source_unref(heldReapTimer_);
    heldReapTimer_ = nullptr;
    answerReap(client, arg);
    g_object_unref(arg);
    g_object_unref(client);
  }
}

void UsbInstrument::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  // libusb reaps until it gets EAGAIN, so the reap after a delivered URB is not held. With one
  // ended URB, the first reap returns it, the second gets EAGAIN at once and the third waits. Only
  // one reap can be held; a second is answered immediately.
  if (!reapable_.empty() || lastReapGaveUrb_ || heldReap_ != nullptr) {
    answerReap(client, arg);
    return;
  }
  // The references keep the client and its argument alive after the handler returns, until ready()
  // or onReapIdle() answers and drops them.
  heldReap_ = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
  heldReapArg_ = static_cast<UMockdevIoctlData*>(g_object_ref(arg));
  heldReapTimer_ = g_timeout_source_new(kReapIdleMs);
  g_source_set_callback(heldReapTimer_, onReapIdle, this, nullptr);
  g_source_attach(heldReapTimer_, context_);
}

gboolean UsbInstrument::onReapIdle(gpointer self) {
  auto* instrument = static_cast<UsbInstrument*>(self);
  std::lock_guard<std::mutex> lock(instrument->mutex_);
  if (instrument->heldReap_ == nullptr) return G_SOURCE_REMOVE;
  UMockdevIoctlClient* client = instrument->heldReap_;
  UMockdevIoctlData* arg = instrument->heldReapArg_;
  instrument->heldReap_ = nullptr;
  instrument->heldReapArg_ = nullptr;
  // Only the reference is dropped here; returning G_SOURCE_REMOVE takes the timer out of the loop.
  g_source_unref(instrument->heldReapTimer_);
  instrument->heldReapTimer_ = nullptr;
  instrument->answerReap(client, arg);
  g_object_unref(arg);
  g_object_unref(client);
  return G_SOURCE_REMOVE;
}

// Hands the client the first ended URB (the address of its record), or EAGAIN.
void UsbInstrument::answerReap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  if (reapable_.empty()) {
    lastReapGaveUrb_ = false;
    umockdev_ioctl_client_complete(client, -1, gone_ ? ENODEV : EAGAIN);
    return;
  }
  Urb* urb = reapable_.front();
  reapable_.pop_front();
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
  // The client recognises its request by the address of its own record, so the slot must be set
  // before the URB and its reference are deleted.
  umockdev_ioctl_data_set_ptr(slot, 0, urb->data);
  umockdev_ioctl_client_complete(client, 0, 0);
  g_object_unref(slot);
  delete urb;
  lastReapGaveUrb_ = true;
}

void UsbInstrument::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  unsigned long address = 0;
  std::memcpy(&address, arg->data, sizeof address);
  for (Urb* urb : submitted_) {
    // The argument is the address of the client's record itself, the same address that a reap
    // gives back, so it is compared and not followed.
    if (urb->data->client_addr != address) continue;
    if (urb->timer != nullptr) {
      g_source_destroy(urb->timer);
      g_source_unref(urb->timer);
      urb->timer = nullptr;
    }
    // A discarded URB is not dropped: it ends with ENOENT and the client still has to reap it.
    urb->urb()->status = -ENOENT;
    urb->urb()->actual_length = 0;
    ready(urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    // ready() has changed the list being looped over, so the loop must not continue.
    return;
  }
  // A URB that has already ended is no longer in submitted_, so discarding it gives EINVAL; its
  // result is still there to be reaped.
  umockdev_ioctl_client_complete(client, -1, EINVAL);
}

// The device is gone: what was under way ends with ENODEV, and every further call fails.
void UsbInstrument::disconnect() {
  gone_ = true;
  claimed_ = false;
  packets_.clear();
  // Loops over a copy because ready() erases each URB from submitted_.
  std::vector<Urb*> pending = submitted_;
  for (Urb* urb : pending) {
    if (urb->timer != nullptr) {
      g_source_destroy(urb->timer);
      g_source_unref(urb->timer);
      urb->timer = nullptr;
    }
    urb->urb()->status = -ENODEV;
    urb->urb()->actual_length = 0;
    ready(urb);
  }
}

}  // namespace usbtest
