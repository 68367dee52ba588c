// Table-driven CRC-16/MODBUS.
#include "modbus/crc16.hpp"

#include <array>

namespace dvr::modbus {
namespace {

// Works out at compile time what eight shift steps do to each byte value, so that the checksum
// needs one lookup per byte. An empty span returns the initial 0xFFFF.
constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> table{};
  for (uint16_t n = 0; n < 256; ++n) {
    uint16_t crc = n;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
    table[n] = crc;
  }
  return table;
}

constexpr auto kTable = make_table();

}  // namespace

uint16_t crc16_modbus(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ b) & 0xFF]);
  return crc;
}

}  // namespace dvr::modbus
