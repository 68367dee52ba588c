// The port listing functions as Python sees them: JSON lists returned as bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace dvr::py {

// `available_usb_ports(vid, pid)` of the top module.
std::vector<uint8_t> available_usb_ports(uint16_t vid, uint16_t pid);
// `list_available_ports()` of the zorel module: the hand's USB adapters.
std::vector<uint8_t> list_available_ports();

}  // namespace dvr::py
