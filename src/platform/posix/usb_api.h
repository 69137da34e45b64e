// The part of libusb-1.0's interface that the USB link calls, declared here because the library
// loads libusb when it first opens a device instead of linking it: the types are laid out as
// libusb lays out its own, and the functions are looked up by name.
#pragma once

#include <stdint.h>
#include <sys/time.h>

namespace usb {

struct Context;
struct Device;
struct DeviceHandle;

struct DeviceDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass;
  uint8_t bDeviceSubClass;
  uint8_t bDeviceProtocol;
  uint8_t bMaxPacketSize0;
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
  uint8_t iManufacturer;
  uint8_t iProduct;
  uint8_t iSerialNumber;
  uint8_t bNumConfigurations;
};

struct EndpointDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bEndpointAddress;
  uint8_t bmAttributes;
  uint16_t wMaxPacketSize;
  uint8_t bInterval;
  uint8_t bRefresh;
  uint8_t bSynchAddress;
  const unsigned char* extra;
  int extra_length;
};

struct InterfaceDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bInterfaceNumber;
  uint8_t bAlternateSetting;
  uint8_t bNumEndpoints;
  uint8_t bInterfaceClass;
  uint8_t bInterfaceSubClass;
  uint8_t bInterfaceProtocol;
  uint8_t iInterface;
  const EndpointDescriptor* endpoint;
  const unsigned char* extra;
  int extra_length;
};

struct Interface {
  const InterfaceDescriptor* altsetting;
  int num_altsetting;
};

struct ConfigDescriptor {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t wTotalLength;
  uint8_t bNumInterfaces;
  uint8_t bConfigurationValue;
  uint8_t iConfiguration;
  uint8_t bmAttributes;
  uint8_t MaxPower;
  const Interface* interface;
  const unsigned char* extra;
  int extra_length;
};

struct Transfer;
typedef void (*TransferCallback)(Transfer* transfer);

struct Transfer {
  DeviceHandle* dev_handle;
  uint8_t flags;
  unsigned char endpoint;
  unsigned char type;
  unsigned int timeout;
  int status;
  int length;
  int actual_length;
  TransferCallback callback;
  void* user_data;
  unsigned char* buffer;
  int num_iso_packets;
};

// Error codes of the functions.
enum Error {
  kSuccess = 0,
  kErrorIo = -1,
  kErrorInvalidParam = -2,
  kErrorAccess = -3,
  kErrorNoDevice = -4,
  kErrorNotFound = -5,
  kErrorBusy = -6,
  kErrorTimeout = -7,
  kErrorOverflow = -8,
  kErrorPipe = -9,
  kErrorInterrupted = -10,
  kErrorNoMem = -11,
  kErrorNotSupported = -12,
  kErrorOther = -99,
};

// Transfer::status once a transfer has completed.
enum TransferStatus {
  kTransferCompleted = 0,
  kTransferError = 1,
  kTransferTimedOut = 2,
  kTransferCancelled = 3,
  kTransferStall = 4,
  kTransferNoDevice = 5,
  kTransferOverflow = 6,
};

// Transfer::type, and the transfer type in an endpoint's bmAttributes.
enum TransferType {
  kTypeControl = 0,
  kTypeBulk = 2,
  kTypeInterrupt = 3,
};

constexpr uint8_t kEndpointIn = 0x80;
constexpr uint8_t kTransferTypeMask = 0x03;
constexpr int kControlSetupSize = 8;

// The functions, looked up in libusb-1.0.so.0.
struct Library {
  int (*init)(Context** context);
  void (*exit)(Context* context);
  long (*get_device_list)(Context* context, Device*** list);
  void (*free_device_list)(Device** list, int unrefDevices);
  int (*get_device_descriptor)(Device* device, DeviceDescriptor* descriptor);
  int (*get_active_config_descriptor)(Device* device, ConfigDescriptor** config);
  void (*free_config_descriptor)(ConfigDescriptor* config);
  int (*open)(Device* device, DeviceHandle** handle);
  void (*close)(DeviceHandle* handle);
  int (*kernel_driver_active)(DeviceHandle* handle, int interfaceNumber);
  int (*detach_kernel_driver)(DeviceHandle* handle, int interfaceNumber);
  int (*attach_kernel_driver)(DeviceHandle* handle, int interfaceNumber);
  int (*claim_interface)(DeviceHandle* handle, int interfaceNumber);
  int (*release_interface)(DeviceHandle* handle, int interfaceNumber);
  int (*clear_halt)(DeviceHandle* handle, unsigned char endpoint);
  Transfer* (*alloc_transfer)(int isoPackets);
  void (*free_transfer)(Transfer* transfer);
  int (*submit_transfer)(Transfer* transfer);
  int (*cancel_transfer)(Transfer* transfer);
  int (*handle_events_timeout_completed)(Context* context, timeval* tv, int* completed);
};

// libusb, loaded at the first call; nullptr when it is not installed (or lacks a function).
const Library* library();

}  // namespace usb
