// The port listing functions as Python sees them: JSON lists returned as bytes.
#include "port_list.hpp"

#include <string>

#include "serial/port_list.hpp"

namespace dvr::py {
namespace {

std::vector<uint8_t> as_bytes(const std::string& json) { return {json.begin(), json.end()}; }

}  // namespace

std::vector<uint8_t> available_usb_ports(uint16_t vid, uint16_t pid) {
  return as_bytes(serial::available_usb_ports(vid, pid));
}

std::vector<uint8_t> list_available_ports() { return as_bytes(serial::list_available_ports()); }

}  // namespace dvr::py
