// The instrument's device objects on Linux: the USB devices that TQSENSE_USB names, the primary
// one as VID:PID and the secondary one after ",secondary=". Opening one finds the first device of
// its IDs with an IN endpoint (bulk or interrupt), detaches a kernel driver bound to that
// endpoint's interface and claims the interface; closing it gives both back.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/posix/kernel_objects.h"
#include "platform/posix/usb_setting.h"
#include "tqsense_wire.h"

namespace {

// What the primary device object's open failed with. When TQSENSE_USB names no secondary device,
// or no device of its IDs is there, the secondary device object fails with the same code, so that
// start-up, which reports the secondary open's code, tells why the instrument did not open (a
// missing setting, no permission, a busy interface...).
DWORD primaryFailure = ERROR_FILE_NOT_FOUND;

HANDLE refuse(bool primary, DWORD error) {
  if (primary) primaryFailure = error;
  setLastError(error);
  return INVALID_HANDLE_VALUE;
}

// The first interface (in its first setting) with an IN endpoint for the reply packets.
bool findInEndpoint(const usb::Library& lib, usb::Device* device, UsbDevice* out) {
  usb::ConfigDescriptor* config = nullptr;
  if (lib.get_active_config_descriptor(device, &config) != usb::kSuccess) return false;
  bool found = false;
  for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
    const usb::Interface& interface = config->interface[i];
    if (interface.num_altsetting < 1) continue;
    const usb::InterfaceDescriptor& setting = interface.altsetting[0];
    for (int e = 0; e < setting.bNumEndpoints && !found; ++e) {
      const usb::EndpointDescriptor& endpoint = setting.endpoint[e];
      uint8_t type = endpoint.bmAttributes & usb::kTransferTypeMask;
      if ((endpoint.bEndpointAddress & usb::kEndpointIn) != 0 &&
          (type == usb::kTypeBulk || type == usb::kTypeInterrupt)) {
        out->interfaceNumber = setting.bInterfaceNumber;
        out->inEndpoint = endpoint.bEndpointAddress;
        out->inEndpointType = type;
        found = true;
      }
    }
  }
  lib.free_config_descriptor(config);
  return found;
}

// Opens the first device of these IDs that has the endpoint; a libusb code (kErrorNotFound when
// there is none).
int openFirst(const usb::Library& lib, const UsbIds& ids, UsbDevice* out) {
  usb::Device** list = nullptr;
  long count = lib.get_device_list(out->context, &list);
  if (count < 0) return static_cast<int>(count);
  int result = usb::kErrorNotFound;
  for (long i = 0; i < count && result == usb::kErrorNotFound; ++i) {
    usb::DeviceDescriptor descriptor;
    if (lib.get_device_descriptor(list[i], &descriptor) != usb::kSuccess ||
        descriptor.idVendor != ids.vendor || descriptor.idProduct != ids.product ||
        !findInEndpoint(lib, list[i], out)) {
      continue;
    }
    result = lib.open(list[i], &out->handle);
  }
  lib.free_device_list(list, 1);
  return result;
}

int claim(const usb::Library& lib, UsbDevice* device) {
  if (lib.kernel_driver_active(device->handle, device->interfaceNumber) == 1) {
    int detached = lib.detach_kernel_driver(device->handle, device->interfaceNumber);
    if (detached != usb::kSuccess) return detached;
    device->driverDetached = true;
  }
  return lib.claim_interface(device->handle, device->interfaceNumber);
}

// Gives back what the open took: the interface, the kernel driver, the handle and the context.
void release(const usb::Library& lib, UsbDevice* device, bool claimed) {
  if (device->handle != nullptr) {
    if (claimed) lib.release_interface(device->handle, device->interfaceNumber);
    if (device->driverDetached) lib.attach_kernel_driver(device->handle, device->interfaceNumber);
    lib.close(device->handle);
  }
  if (device->context != nullptr) lib.exit(device->context);
  delete device;
}

}  // namespace

HANDLE openUsbDevice(LPCSTR name) {
  bool primary = std::strcmp(name, tqwire::kPrimaryDeviceName) == 0;
  bool secondary = std::strcmp(name, tqwire::kSecondaryDeviceName) == 0;
  if (!primary && !secondary) return refuse(false, ERROR_FILE_NOT_FOUND);
  UsbSetting setting = parseUsbSetting(std::getenv("TQSENSE_USB"));
  if (!setting.present) return refuse(primary, ERROR_FILE_NOT_FOUND);
  if (!setting.valid) return refuse(primary, EINVAL);
  if (secondary && !setting.hasSecondary) return refuse(false, primaryFailure);
  const usb::Library* lib = usb::library();  // loaded only once a device is named
  if (lib == nullptr) return refuse(primary, ERROR_FILE_NOT_FOUND);

  UsbDevice* device = new (std::nothrow) UsbDevice;
  if (device == nullptr) return refuse(primary, ERROR_NOT_ENOUGH_MEMORY);
  int result = lib->init(&device->context);
  if (result != usb::kSuccess) device->context = nullptr;
  if (result == usb::kSuccess) {
    result = openFirst(*lib, primary ? setting.primary : setting.secondary, device);
  }
  if (result == usb::kSuccess) result = claim(*lib, device);
  if (result != usb::kSuccess) {
    release(*lib, device, false);
    // A secondary device that is not there says nothing: the primary's refusal says more.
    if (secondary && result == usb::kErrorNotFound) return refuse(false, primaryFailure);
    return refuse(primary, systemCode(result));
  }
  return device;
}

void closeUsbDevice(UsbDevice* device) {
  if (device->inFlight != nullptr) {
    cancelRequest(device);
    awaitRequest(device->inFlight, INFINITE);
  }
  release(*usb::library(), device, true);
}

DWORD systemCode(int usbError) {
  switch (usbError) {
    case usb::kErrorInvalidParam:
      return EINVAL;
    case usb::kErrorAccess:
      return EACCES;
    case usb::kErrorNoDevice:
      return ENODEV;
    case usb::kErrorNotFound:
      return ENOENT;
    case usb::kErrorBusy:
      return EBUSY;
    case usb::kErrorTimeout:
      return ETIMEDOUT;
    case usb::kErrorOverflow:
      return EOVERFLOW;
    case usb::kErrorPipe:
      return EPIPE;
    case usb::kErrorInterrupted:
      return EINTR;
    case usb::kErrorNoMem:
      return ENOMEM;
    case usb::kErrorNotSupported:
      return EOPNOTSUPP;
    default:
      return EIO;
  }
}
