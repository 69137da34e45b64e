// ports: the serial ports of this machine from udev (its sysfs view, so it works without the udev
// daemon too): driver, USB vendor, product and serial number, the /dev/serial/by-id path, which
// program has the port open, and for a USB adapter with a latency timer above 1 ms what it costs;
// then the USB devices that may be the instrument (usb_candidates.h).
#include <libudev.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "commands/commands.h"
#include "commands/usb_candidates.h"
#include "line/serial_port.h"
#include "output/printable.h"

namespace cli {
namespace {

constexpr int kStartupRoundTrips = 870;  // requests of one start-up, each waiting for its reply
constexpr const char* kById = "/dev/serial/by-id";

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using Owned = std::unique_ptr<T, UdevDeleter>;

// A string of udev (a USB descriptor's, a device's name), printable.
std::string text(const char* value) {
  return value == nullptr ? "" : printable(value);
}

// The link in /dev/serial/by-id that leads to the device node, if any.
std::string byIdPath(const std::string& node) {
  std::error_code ignored;
  for (const auto& link : std::filesystem::directory_iterator(kById, ignored)) {
    std::error_code failed;
    if (std::filesystem::canonical(link.path(), failed) == node && !failed) {
      return printable(link.path().string());
    }
  }
  return "";
}

// Real ports only: a device behind the terminal, and for the 8250 driver a UART that exists.
bool isPort(udev_device* tty) {
  udev_device* device = udev_device_get_parent(tty);
  if (device == nullptr) return false;
  std::string type = text(udev_device_get_sysattr_value(tty, "type"));
  std::string name = text(udev_device_get_sysname(tty));
  return !(name.rfind("ttyS", 0) == 0 && (type.empty() || type == "0"));
}

Json describePort(udev_device* tty) {
  Json port;
  std::string node = udev_device_get_devnode(tty);  // non-null: runPorts checked
  port["path"] = printable(node);
  udev_device* device = udev_device_get_parent(tty);
  port["driver"] = text(udev_device_get_driver(device));
  std::string byId = byIdPath(node);
  if (!byId.empty()) port["by_id"] = byId;
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
  if (usb != nullptr) {
    Json u;
    u["vendor_id"] = text(udev_device_get_sysattr_value(usb, "idVendor"));
    u["product_id"] = text(udev_device_get_sysattr_value(usb, "idProduct"));
    u["manufacturer"] = text(udev_device_get_sysattr_value(usb, "manufacturer"));
    u["product"] = text(udev_device_get_sysattr_value(usb, "product"));
    u["serial"] = text(udev_device_get_sysattr_value(usb, "serial"));
    port["usb"] = u;
  }
  std::string latency = text(udev_device_get_sysattr_value(device, "latency_timer"));
  if (!latency.empty()) {
    int ms = std::atoi(latency.c_str());
    port["latency_timer_ms"] = ms;
    if (ms > 1) {
      char cost[192];
      std::snprintf(cost, sizeof cost,
                    "the adapter's latency timer is %d ms: each of the ~%d round trips of a "
                    "start-up pays it (about %.0f s in all)",
                    ms, kStartupRoundTrips, ms * kStartupRoundTrips / 1000.0);
      port["advice"] = std::string(cost) +
                       "; lower it with 'echo 1 > /sys/bus/usb-serial/devices/" +
                       text(udev_device_get_sysname(device)) +
                       "/latency_timer' as root, or for good with a udev rule: ACTION==\"add\", "
                       "SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\"";
    }
  }
  std::string users = portUsers(node);
  port["busy"] = !users.empty();
  if (!users.empty()) port["open_in"] = users;
  return port;
}

}  // namespace

void runPorts(Report& report) {
  Owned<udev> context(udev_new());
  if (!context) throw Failure("cannot reach udev to list the serial ports", kExitFailed);
  Owned<udev_enumerate> ttys(udev_enumerate_new(context.get()));
  udev_enumerate_add_match_subsystem(ttys.get(), "tty");
  udev_enumerate_scan_devices(ttys.get());
  int found = 0;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(ttys.get())) {
    Owned<udev_device> tty(
        udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (!tty || udev_device_get_devnode(tty.get()) == nullptr || !isPort(tty.get())) continue;
    Json port = describePort(tty.get());
    if (port.contains("advice"))
      report.warning(port["path"].get<std::string>() + ": " + port["advice"].get<std::string>());
    report.reading(port);
    ++found;
  }
  Json fact;
  fact["count"] = found;
  report.fact("ports", fact);
  Json candidates = usbCandidates(context.get());
  if (!candidates.empty()) report.fact("usb_candidates", candidates);
}

}  // namespace cli
