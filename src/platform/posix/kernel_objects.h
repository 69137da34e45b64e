// The objects behind the handles of the POSIX kernel services: the instrument's USB device (a
// device object) and the events of overlapped requests. Each starts with its kind, so that a
// handle is checked before it is used.
#pragma once

#include "platform/kernel.h"
#include "platform/posix/usb_api.h"

enum class ObjectKind : uint32_t { kDevice = 0x55534244, kEvent = 0x45564e54 };

struct Event;

struct UsbDevice {
  ObjectKind kind = ObjectKind::kDevice;
  usb::Context* context = nullptr;
  usb::DeviceHandle* handle = nullptr;
  int interfaceNumber = 0;
  uint8_t inEndpoint = 0;       // the interface's IN endpoint, which carries the reply packets
  uint8_t inEndpointType = 0;   // usb::kTypeBulk or usb::kTypeInterrupt
  bool driverDetached = false;  // a kernel driver was bound to the interface: given back at close
  Event* inFlight = nullptr;    // the event of the request under way
};

struct Event {
  ObjectKind kind = ObjectKind::kEvent;
  bool signalled = false;
  int completed = 0;  // set when the request's transfer has ended, for libusb's event loop
  UsbDevice* device = nullptr;
  usb::Transfer* transfer = nullptr;  // the request under way, until it has ended
  OVERLAPPED* overlapped = nullptr;   // its record: Internal gets the error, InternalHigh bytes
  uint8_t* received = nullptr;        // where a control request's received data stage goes
  bool bulk = false;
};

// The thread's last error, as GetLastError reports it.
void setLastError(DWORD error);

// The instrument's USB device for a device object name; INVALID_HANDLE_VALUE with the last error
// set when it does not open.
HANDLE openUsbDevice(LPCSTR name);
void closeUsbDevice(UsbDevice* device);

// The overlapped requests of the driver interface carried over the device.
BOOL submitRequest(UsbDevice* device, DWORD code, void* input, DWORD inputSize, void* output,
                   DWORD outputSize, OVERLAPPED* overlapped);
// Runs libusb's events until the request of the event has ended, or for at most `milliseconds`
// (INFINITE: until it has ended). Whether it has ended.
bool awaitRequest(Event* event, DWORD milliseconds);
void cancelRequest(UsbDevice* device);
// The outcome of an ended request: its bytes, and TRUE, or FALSE with the last error set.
BOOL requestResult(Event* event, DWORD* bytes);

// A libusb error code as the system's error number.
DWORD systemCode(int usbError);
