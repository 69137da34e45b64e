// Loads libusb-1.0 when the first device is opened, so that the library links nothing beyond the
// C library and loads on a host without libusb (where no device opens).
#include <dlfcn.h>

#include "platform/posix/usb_api.h"

namespace usb {
namespace {

template <typename F>
bool lookUp(void* handle, const char* name, F* function) {
  *function = reinterpret_cast<F>(dlsym(handle, name));
  return *function != nullptr;
}

bool load(Library* l) {
  void* h = dlopen("libusb-1.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return false;
  bool found =
      lookUp(h, "libusb_init", &l->init) && lookUp(h, "libusb_exit", &l->exit) &&
      lookUp(h, "libusb_get_device_list", &l->get_device_list) &&
      lookUp(h, "libusb_free_device_list", &l->free_device_list) &&
      lookUp(h, "libusb_get_device_descriptor", &l->get_device_descriptor) &&
      lookUp(h, "libusb_get_active_config_descriptor", &l->get_active_config_descriptor) &&
      lookUp(h, "libusb_free_config_descriptor", &l->free_config_descriptor) &&
      lookUp(h, "libusb_open", &l->open) && lookUp(h, "libusb_close", &l->close) &&
      lookUp(h, "libusb_kernel_driver_active", &l->kernel_driver_active) &&
      lookUp(h, "libusb_detach_kernel_driver", &l->detach_kernel_driver) &&
      lookUp(h, "libusb_attach_kernel_driver", &l->attach_kernel_driver) &&
      lookUp(h, "libusb_claim_interface", &l->claim_interface) &&
      lookUp(h, "libusb_release_interface", &l->release_interface) &&
      lookUp(h, "libusb_clear_halt", &l->clear_halt) &&
      lookUp(h, "libusb_alloc_transfer", &l->alloc_transfer) &&
      lookUp(h, "libusb_free_transfer", &l->free_transfer) &&
      lookUp(h, "libusb_submit_transfer", &l->submit_transfer) &&
      lookUp(h, "libusb_cancel_transfer", &l->cancel_transfer) &&
      lookUp(h, "libusb_handle_events_timeout_completed", &l->handle_events_timeout_completed);
  // libusb stays loaded for the process's life: hosts may start the instrument again.
  return found;
}

}  // namespace

const Library* library() {
  static Library functions;
  static const bool loaded = load(&functions);
  return loaded ? &functions : nullptr;
}

}  // namespace usb
