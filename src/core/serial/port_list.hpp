// Listing of USB serial ports as JSON: device enumeration through udev, and the pure
// filtering and JSON building over plain port records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace dvr::serial {

inline constexpr const char* kPortTarget = "do_vereva_riv::serial::serialport";

// What a USB device says about itself; the texts are absent when the device has none.
struct UsbPortInfo {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;

  bool operator==(const UsbPortInfo&) const = default;
};

// A serial device that is not on USB (a UART on the board, a PCI card...).
struct OtherPort {
  bool operator==(const OtherPort&) const = default;
};

using PortType = std::variant<UsbPortInfo, OtherPort>;

// One serial port: its device node and what kind of port it is.
struct SerialPortInfo {
  std::string port_name;
  PortType port_type;

  const UsbPortInfo* usb() const { return std::get_if<UsbPortInfo>(&port_type); }
  bool operator==(const SerialPortInfo&) const = default;
};

// A tty device as udev reports it, before any interpretation: the attributes of its USB
// parent are the raw sysfs texts (ids in hexadecimal, e.g. "0403").
struct TtyDevice {
  std::string devnode;
  bool usb_parent = false;
  std::optional<std::string> id_vendor;
  std::optional<std::string> id_product;
  std::optional<std::string> serial;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
};

// --- enumeration (udev) -----------------------------------------------------------------

// Every tty device with a device node and a parent device (virtual consoles, pseudo-terminals
// and the like have none), in udev's order.
Result<std::vector<TtyDevice>> enumerate_tty_devices();

// --- pure functions over records ----------------------------------------------------------

// Parses a sysfs id such as "0403" (four hex digits, surrounding whitespace allowed).
std::optional<uint16_t> parse_usb_id(std::string_view text);

// The port record of a udev device: USB when it has a USB parent with readable ids.
SerialPortInfo port_from_device(const TtyDevice& device);

// The debug text of a record, used by the listing's log lines.
std::string debug_text(const SerialPortInfo& port);
std::string debug_text(std::span<const SerialPortInfo> ports);

// The USB ports of an enumeration's outcome; an enumeration failure gives an empty list.
// Logs every port at trace level and the kept ones at debug level.
std::vector<SerialPortInfo> usb_ports_of(const Result<std::vector<TtyDevice>>& enumerated);

// USB adapters of the hand (FTDI FT232R 0403:6001, FT230X 0403:6015, Prolific PL2303
// 067B:2303) whose node lies under /dev/tty.
std::vector<SerialPortInfo> select_hand_adapters(std::span<const SerialPortInfo> ports);

// USB ports with exactly this vendor and product id.
std::vector<SerialPortInfo> select_by_id(std::span<const SerialPortInfo> ports, uint16_t vid, uint16_t pid);

// Compact JSON: [{"port_name":"/dev/ttyUSB0"},...], "[]" for none.
std::string ports_json(std::span<const SerialPortInfo> ports);

// --- the listings --------------------------------------------------------------------------

// The USB serial ports of the system; never fails (a failed enumeration gives none).
std::vector<SerialPortInfo> list_serial_ports();

// JSON of the hand's adapters among `ports` (the zorel module's port listing).
std::string hand_ports_json(std::span<const SerialPortInfo> ports);
// JSON of the ports among `ports` with this vendor and product id.
std::string usb_ports_json(std::span<const SerialPortInfo> ports, uint16_t vid, uint16_t pid);

// The two listings over the system's ports.
std::string list_available_ports();
std::string available_usb_ports(uint16_t vid, uint16_t pid);

}  // namespace dvr::serial
