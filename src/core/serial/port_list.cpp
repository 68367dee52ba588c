// Listing of USB serial ports: udev enumeration, record building, filters and JSON.
#include "serial/port_list.hpp"

#include "messages/text_format.hpp"

#include <libudev.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "utils/log.hpp"

namespace dvr::serial {
namespace {

// --- udev ---------------------------------------------------------------------------------

struct UdevDeleter {
  // One deleter with an overload per handle type lets a single alias own all three. unique_ptr
  // does not call it for a null handle, so a failed creation needs no cleanup.
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// Copies the value, because libudev keeps ownership of the returned string and it goes away with
// the device. A missing attribute gives nullopt, which stays distinct from one that is present but
// empty.
std::optional<std::string> sysattr(udev_device* device, const char* name) {
  const char* value = udev_device_get_sysattr_value(device, name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Code 13, for example, gives "Permission denied (os error 13)".
std::string errno_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// --- texts ------------------------------------------------------------------------------

// Quoted text with the escapes of the debug form.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  // Read as unsigned so that bytes from 0x80 up do not turn negative and pass for control
  // characters below. They are copied unchanged, which keeps UTF-8 text whole.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

// None means the attribute was absent; an empty attribute shows as Some("").
void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "None";
    return;
  }
  out += "Some(";
  append_quoted(out, *text);
  out += ')';
}

void append_debug(std::string& out, const SerialPortInfo& port) {
  out += "SerialPortInfo { port_name: ";
  append_quoted(out, port.port_name);
  out += ", port_type: ";
  if (const UsbPortInfo* usb = port.usb()) {
    // The ids print in decimal here: vendor 0x0403 appears as 1027.
    out += fmt::format("UsbPort(UsbPortInfo {{ vid: {}, pid: {}, serial_number: ", usb->vid, usb->pid);
    append_optional(out, usb->serial_number);
    out += ", manufacturer: ";
    append_optional(out, usb->manufacturer);
    out += ", product: ";
    append_optional(out, usb->product);
    out += " })";
  } else {
    out += "Unknown";
  }
  out += " }";
}


struct HandAdapterId {
  uint16_t vid, pid;
};
// Each row is matched as a pair, so 0x0403 together with 0x2303 is no match.
constexpr HandAdapterId kHandAdapters[] = {{0x0403, 0x6001}, {0x0403, 0x6015}, {0x067B, 0x2303}};

}  // namespace

// Returns every tty that has a device node and a parent, whether on USB or not; the split by kind
// happens later in port_from_device. The handles are released in reverse order on every return,
// the context last.
Result<std::vector<TtyDevice>> enumerate_tty_devices() {
  UdevPtr<udev> context(udev_new());
  // The two creating calls report failure by a null pointer and errno, while the calls after them
  // return a negative error code, hence the -rc there.
  if (!context) return fail("Failed to create udev context: " + errno_text(errno));
  UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
  if (!enumerate) return fail("Failed to create udev enumeration: " + errno_text(errno));
  // The filter has to be set before the scan, which collects only what matches at that moment.
  if (int rc = udev_enumerate_add_match_subsystem(enumerate.get(), "tty"); rc < 0)
    return fail("Failed to match the tty subsystem: " + errno_text(-rc));
  if (int rc = udev_enumerate_scan_devices(enumerate.get()); rc < 0)
    return fail("Failed to scan tty devices: " + errno_text(-rc));

  std::vector<TtyDevice> devices;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    // A device may vanish between the scan and this lookup; it is simply not listed.
    UdevPtr<udev_device> device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (!device) continue;
    const char* devnode = udev_device_get_devnode(device.get());
    // Leaves out ttys with no parent device, such as the virtual consoles, and entries that have
    // no node to open.
    if (devnode == nullptr || udev_device_get_parent(device.get()) == nullptr) continue;

    TtyDevice tty;
    tty.devnode = devnode;
    // The parent is owned by the child device; it needs no unref.
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device")) {
      // Set even if the id attributes below turn out to be missing; port_from_device checks those
      // separately.
      tty.usb_parent = true;
      tty.id_vendor = sysattr(usb, "idVendor");
      tty.id_product = sysattr(usb, "idProduct");
      tty.serial = sysattr(usb, "serial");
      tty.manufacturer = sysattr(usb, "manufacturer");
      tty.product = sysattr(usb, "product");
    }
    devices.push_back(std::move(tty));
  }
  return devices;
}

std::optional<uint16_t> parse_usb_id(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
  // Four hex digits at most, so the value cannot overflow 16 bits: "ffff" is 65535, the largest
  // possible.
  if (text.empty() || text.size() > 4) return std::nullopt;
  uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars stops at the first character that is no hex digit, so the end has to be compared
  // too. "04g3" would otherwise pass as 4, and "0x04" as 0.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Starts out as OtherPort and becomes a USB port only when the USB parent and both ids are there
// and parse. Serial, manufacturer and product may be missing without changing the kind.
SerialPortInfo port_from_device(const TtyDevice& device) {
  SerialPortInfo port{device.devnode, OtherPort{}};
  if (!device.usb_parent || !device.id_vendor || !device.id_product) return port;
  auto vid = parse_usb_id(*device.id_vendor);
  auto pid = parse_usb_id(*device.id_product);
  // Without readable ids the device cannot be matched by them; it counts as another kind.
  if (!vid || !pid) return port;
  port.port_type = UsbPortInfo{*vid, *pid, device.serial, device.manufacturer, device.product};
  return port;
}

std::string debug_text(const SerialPortInfo& port) {
  std::string out;
  append_debug(out, port);
  return out;
}

std::string debug_text(std::span<const SerialPortInfo> ports) {
  std::string out = "[";
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug(out, ports[i]);
  }
  out += ']';
  return out;
}

// A failed enumeration is logged and becomes an empty list, so callers cannot tell it from a
// machine without USB ports.
std::vector<SerialPortInfo> usb_ports_of(const Result<std::vector<TtyDevice>>& enumerated) {
  if (!enumerated) {
    DVR_INFO(kPortTarget, "Error getting available ports: {}", enumerated.error().text());
    return {};
  }
  std::vector<SerialPortInfo> usb;
  for (const TtyDevice& device : *enumerated) {
    SerialPortInfo port = port_from_device(device);
    // Logged before the filter, so the trace also shows the ports that are left out, and before
    // the move below empties the record.
    DVR_TRACE(kPortTarget, "port: {}", debug_text(port));
    if (port.usb()) usb.push_back(std::move(port));
  }
  DVR_DEBUG(kPortTarget, "usb ports: {}", debug_text(usb));
  return usb;
}

// Keeps the ports whose id pair is in kHandAdapters, in their incoming order, as copies that do
// not depend on the span.
std::vector<SerialPortInfo> select_hand_adapters(std::span<const SerialPortInfo> ports) {
  std::vector<SerialPortInfo> kept;
  for (const SerialPortInfo& port : ports) {
    DVR_TRACE(kPortTarget, "Checking port: {}", debug_text(port));
    const UsbPortInfo* usb = port.usb();
    if (usb == nullptr) continue;
    bool known = false;
    for (const HandAdapterId& id : kHandAdapters) known = known || (usb->vid == id.vid && usb->pid == id.pid);
    // A known id is not enough, the node must also be named like a tty: /dev/ttyUSB0 passes, a
    // node elsewhere under /dev does not.
    if (known && port.port_name.size() >= 8 && port.port_name.starts_with("/dev/tty")) kept.push_back(port);
  }
  return kept;
}

// Matches on the exact pair alone; unlike select_hand_adapters it does not look at the port name.
std::vector<SerialPortInfo> select_by_id(std::span<const SerialPortInfo> ports, uint16_t vid, uint16_t pid) {
  std::vector<SerialPortInfo> kept;
  for (const SerialPortInfo& port : ports) {
    const UsbPortInfo* usb = port.usb();
    if (usb != nullptr && usb->vid == vid && usb->pid == pid) kept.push_back(port);
  }
  return kept;
}

std::string ports_json(std::span<const SerialPortInfo> ports) {
  std::string out = "[";
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"port_name\":";
    messages::append_json_string(out, ports[i].port_name);
    out += '}';
  }
  out += ']';
  return out;
}

// Scans udev anew on each call and keeps no cache, so a device plugged in since the last call is
// found.
std::vector<SerialPortInfo> list_serial_ports() { return usb_ports_of(enumerate_tty_devices()); }

std::string hand_ports_json(std::span<const SerialPortInfo> ports) { return ports_json(select_hand_adapters(ports)); }

// Works on a given list, which leaves the udev scan to available_usb_ports.
std::string usb_ports_json(std::span<const SerialPortInfo> ports, uint16_t vid, uint16_t pid) {
  std::vector<SerialPortInfo> kept = select_by_id(ports, vid, pid);
  DVR_INFO(kPortTarget, "Available USB ports: {}", debug_text(kept));
  return ports_json(kept);
}

// An enumeration error reaches the caller as [], with the reason only in the log.
std::string list_available_ports() { return hand_ports_json(list_serial_ports()); }

std::string available_usb_ports(uint16_t vid, uint16_t pid) { return usb_ports_json(list_serial_ports(), vid, pid); }

}  // namespace dvr::serial
