// The library declares the part of libusb's interface it calls instead of including libusb.h
// (libusb is loaded at run time): here both are compiled together, and every type, field and value
// the library relies on must be libusb's own.
#include <gtest/gtest.h>
#include <libusb.h>

#include <cstddef>
#include <type_traits>

#include "platform/posix/usb_api.h"

namespace {

// Compares where a field starts and how many bytes it takes, at compile time, so a mismatch stops
// the build and the message names the field. Signedness and pointed-to types are not compared. The
// last assertion has no semicolon because each use supplies it.
#define SAME_FIELD(ours, theirs, field)                                    \
  static_assert(offsetof(ours, field) == offsetof(theirs, field), #field); \
  static_assert(sizeof(ours::field) == sizeof(theirs::field), #field)

SAME_FIELD(usb::DeviceDescriptor, libusb_device_descriptor, idVendor);
SAME_FIELD(usb::DeviceDescriptor, libusb_device_descriptor, idProduct);
SAME_FIELD(usb::DeviceDescriptor, libusb_device_descriptor, bNumConfigurations);
// Equal offsets leave the end of the struct unchecked. If libusb fills in a whole descriptor
// through a pointer, a smaller declaration here would be written past its end.
static_assert(sizeof(usb::DeviceDescriptor) == sizeof(libusb_device_descriptor), "descriptor");

SAME_FIELD(usb::EndpointDescriptor, libusb_endpoint_descriptor, bEndpointAddress);
SAME_FIELD(usb::EndpointDescriptor, libusb_endpoint_descriptor, bmAttributes);
SAME_FIELD(usb::EndpointDescriptor, libusb_endpoint_descriptor, extra_length);
// The size is also the stride: libusb hands out endpoints as an array, so a wrong size would
// misplace every element after the first, even with matching offsets.
static_assert(sizeof(usb::EndpointDescriptor) == sizeof(libusb_endpoint_descriptor), "endpoint");

SAME_FIELD(usb::InterfaceDescriptor, libusb_interface_descriptor, bInterfaceNumber);
SAME_FIELD(usb::InterfaceDescriptor, libusb_interface_descriptor, bNumEndpoints);
SAME_FIELD(usb::InterfaceDescriptor, libusb_interface_descriptor, endpoint);
static_assert(sizeof(usb::InterfaceDescriptor) == sizeof(libusb_interface_descriptor), "setting");

SAME_FIELD(usb::Interface, libusb_interface, altsetting);
SAME_FIELD(usb::Interface, libusb_interface, num_altsetting);
// Interfaces are an array inside the configuration, as alternate settings are inside an interface,
// so indexing either one depends on these sizes.
static_assert(sizeof(usb::Interface) == sizeof(libusb_interface), "interface");

SAME_FIELD(usb::ConfigDescriptor, libusb_config_descriptor, bNumInterfaces);
SAME_FIELD(usb::ConfigDescriptor, libusb_config_descriptor, interface);
static_assert(sizeof(usb::ConfigDescriptor) == sizeof(libusb_config_descriptor), "config");

SAME_FIELD(usb::Transfer, libusb_transfer, dev_handle);
SAME_FIELD(usb::Transfer, libusb_transfer, flags);
SAME_FIELD(usb::Transfer, libusb_transfer, endpoint);
SAME_FIELD(usb::Transfer, libusb_transfer, type);
SAME_FIELD(usb::Transfer, libusb_transfer, timeout);
SAME_FIELD(usb::Transfer, libusb_transfer, status);
SAME_FIELD(usb::Transfer, libusb_transfer, length);
SAME_FIELD(usb::Transfer, libusb_transfer, actual_length);
SAME_FIELD(usb::Transfer, libusb_transfer, callback);
SAME_FIELD(usb::Transfer, libusb_transfer, user_data);
SAME_FIELD(usb::Transfer, libusb_transfer, buffer);
SAME_FIELD(usb::Transfer, libusb_transfer, num_iso_packets);
// libusb's struct ends in a flexible array of isochronous packets, which sizeof leaves out. What
// is compared is the fixed part, up to num_iso_packets and any padding.
static_assert(sizeof(usb::Transfer) == sizeof(libusb_transfer), "transfer");

TEST(UsbApi, CodesAndConstantsAreLibusbs) {
  // Each row holds the library's value first and libusb's second, both converted to int so that
  // enums and plain constants fit one table.
  const int codes[][2] = {
      {usb::kErrorIo, LIBUSB_ERROR_IO},
      {usb::kErrorInvalidParam, LIBUSB_ERROR_INVALID_PARAM},
      {usb::kErrorAccess, LIBUSB_ERROR_ACCESS},
      {usb::kErrorNoDevice, LIBUSB_ERROR_NO_DEVICE},
      {usb::kErrorNotFound, LIBUSB_ERROR_NOT_FOUND},
      {usb::kErrorBusy, LIBUSB_ERROR_BUSY},
      {usb::kErrorTimeout, LIBUSB_ERROR_TIMEOUT},
      {usb::kErrorOverflow, LIBUSB_ERROR_OVERFLOW},
      {usb::kErrorPipe, LIBUSB_ERROR_PIPE},
      {usb::kErrorInterrupted, LIBUSB_ERROR_INTERRUPTED},
      {usb::kErrorNoMem, LIBUSB_ERROR_NO_MEM},
      {usb::kErrorNotSupported, LIBUSB_ERROR_NOT_SUPPORTED},
      {usb::kErrorOther, LIBUSB_ERROR_OTHER},
      {usb::kTransferCompleted, LIBUSB_TRANSFER_COMPLETED},
      {usb::kTransferError, LIBUSB_TRANSFER_ERROR},
      {usb::kTransferTimedOut, LIBUSB_TRANSFER_TIMED_OUT},
      {usb::kTransferCancelled, LIBUSB_TRANSFER_CANCELLED},
      {usb::kTransferStall, LIBUSB_TRANSFER_STALL},
      {usb::kTransferNoDevice, LIBUSB_TRANSFER_NO_DEVICE},
      {usb::kTransferOverflow, LIBUSB_TRANSFER_OVERFLOW},
      {usb::kTypeControl, LIBUSB_TRANSFER_TYPE_CONTROL},
      {usb::kTypeBulk, LIBUSB_TRANSFER_TYPE_BULK},
      {usb::kTypeInterrupt, LIBUSB_TRANSFER_TYPE_INTERRUPT},
      {usb::kEndpointIn, LIBUSB_ENDPOINT_IN},
      {usb::kTransferTypeMask, LIBUSB_TRANSFER_TYPE_MASK},
      {usb::kControlSetupSize, LIBUSB_CONTROL_SETUP_SIZE},
  };
  // EXPECT_EQ does not stop at a mismatch, so one run reports every differing row. It prints the
  // two numbers but not the constant's name, which has to be found by value.
  for (const auto& code : codes) EXPECT_EQ(code[0], code[1]);
}

}  // namespace
