// CRC-16/MODBUS of the RTU frames (private to the Modbus master).
#pragma once

#include <cstdint>
#include <span>

namespace dvr::modbus {

// Polynomial 0x8005 reflected (0xA001), initial value 0xFFFF, no final XOR. On the wire the
// low byte goes first.
uint16_t crc16_modbus(std::span<const uint8_t> bytes);

}  // namespace dvr::modbus
