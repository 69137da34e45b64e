// USB candidates from udev: every USB device whose descriptors (sysfs's "descriptors", as the
// kernel keeps them) have a vendor-specific interface with an IN endpoint of 8-byte packets.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/usb_candidates.h"
#include "output/printable.h"

namespace cli {
namespace {

// Descriptor types and the interface class as the USB specification numbers them.
constexpr uint8_t kInterfaceDescriptor = 4;
constexpr uint8_t kEndpointDescriptor = 5;
constexpr uint8_t kVendorSpecific = 0xFF;
constexpr uint16_t kPacketBytes = 8;

// `type` points to a string literal, so copies of an Endpoint need not care for its lifetime.
struct Endpoint {
  int interface;
  uint8_t address;
  const char* type;
};

// The first IN endpoint of 8-byte packets of a vendor-specific interface.
std::optional<Endpoint> candidateEndpoint(const std::vector<uint8_t>& d) {
  // Endpoints follow the interface they belong to, so the last interface seen is remembered and
  // applies until the next one.
  bool vendor = false;
  int interface = -1;
  // Each descriptor begins with its own length and type. A length below 2 ends the walk, as a zero
  // would never advance, and so does one that reaches past the end of the data.
  for (size_t at = 0; at + 2 <= d.size() && d[at] >= 2 && at + d[at] <= d.size(); at += d[at]) {
    const uint8_t* p = d.data() + at;
    // The minimum lengths, 9 here and 7 for an endpoint, keep the reads of p[5] inside the
    // descriptor.
    if (p[1] == kInterfaceDescriptor && p[0] >= 9) {
      vendor = p[5] == kVendorSpecific;
      interface = p[2];
    } else if (p[1] == kEndpointDescriptor && p[0] >= 7 && vendor) {
      uint8_t transfer = p[3] & 0x03;
      // The size is little-endian and only its low 11 bits count: bytes 0x08 0x00 give 8, which
      // matches, and 0x40 0x00 give 64, which does not.
      uint16_t size = static_cast<uint16_t>((p[4] | (p[5] << 8)) & 0x7FF);
      // Bit 7 of the address marks an IN endpoint, so 0x81 passes and 0x01 does not; transfer type
      // 2 is bulk and 3 is interrupt.
      if ((p[2] & 0x80) != 0 && (transfer == 2 || transfer == 3) && size == kPacketBytes) {
        return Endpoint{interface, p[2], transfer == 2 ? "bulk" : "interrupt"};
      }
    }
  }
  return std::nullopt;
}

// A file that cannot be opened gives an empty vector, in which candidateEndpoint finds nothing, so
// the device is passed over without an error.
std::vector<uint8_t> descriptorsOf(udev_device* device) {
  std::ifstream file(std::string(udev_device_get_syspath(device)) + "/descriptors",
                     std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A string of udev (a USB descriptor's, a device's name), printable.
std::string text(const char* value) {
  // udev returns null for an attribute the device lacks, such as a serial number; the field is
  // then an empty string.
  return value == nullptr ? "" : printable(value);
}

// Whether TQSENSE_USB names these IDs, as primary or secondary (the library reads hex either case).
bool named(const std::string& ids) {
  // The setting is lowered as a whole to compare with `ids`, which sysfs writes in lower case:
  // "ABCD:0012" matches abcd:0012. The primary IDs must stand at the very start, the secondary
  // ones after "secondary=".
  const char* setting = std::getenv("TQSENSE_USB");
  if (setting == nullptr) return false;
  std::string all = setting;
  for (char& c : all) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return all.rfind(ids, 0) == 0 || all.find("secondary=" + ids) != std::string::npos;
}

Json describe(udev_device* device, const Endpoint& endpoint) {
  Json d;
  std::string vendor = text(udev_device_get_sysattr_value(device, "idVendor"));
  std::string product = text(udev_device_get_sysattr_value(device, "idProduct"));
  d["ids"] = vendor + ":" + product;
  d["vendor_id"] = vendor;
  d["product_id"] = product;
  d["manufacturer"] = text(udev_device_get_sysattr_value(device, "manufacturer"));
  d["product"] = text(udev_device_get_sysattr_value(device, "product"));
  d["serial"] = text(udev_device_get_sysattr_value(device, "serial"));
  const char* node = udev_device_get_devnode(device);
  d["node"] = text(node);
  d["interface"] = endpoint.interface;
  char address[8];
  std::snprintf(address, sizeof address, "0x%02x", endpoint.address);
  d["endpoint"] = address;
  d["endpoint_type"] = endpoint.type;
  d["named_by_tqsense_usb"] = named(vendor + ":" + product);
  // Needs both read and write permission for the current user; a device without a node counts as
  // not writable.
  d["writable"] = node != nullptr && access(node, R_OK | W_OK) == 0;
  return d;
}

}  // namespace

// The list entries belong to `devices`, which therefore has to live until the loop ends; each
// device is released at the end of its own turn.
Json usbCandidates(udev* context) {
  Json found = Json::array();
  std::unique_ptr<udev_enumerate, udev_enumerate* (*)(udev_enumerate*)> devices(
      udev_enumerate_new(context), udev_enumerate_unref);
  udev_enumerate_add_match_subsystem(devices.get(), "usb");
  // Leaves out the interfaces, which udev lists in the same subsystem, so a device is looked at
  // once as a whole.
  udev_enumerate_add_match_property(devices.get(), "DEVTYPE", "usb_device");
  udev_enumerate_scan_devices(devices.get());
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(devices.get())) {
    std::unique_ptr<udev_device, udev_device* (*)(udev_device*)> device(
        udev_device_new_from_syspath(context, udev_list_entry_get_name(entry)), udev_device_unref);
    // A device unplugged since the scan can no longer be opened and is skipped.
    if (!device) continue;
    std::optional<Endpoint> endpoint = candidateEndpoint(descriptorsOf(device.get()));
    if (endpoint) found.push_back(describe(device.get(), *endpoint));
  }
  return found;
}

}  // namespace cli
