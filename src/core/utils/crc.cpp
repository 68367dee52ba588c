// Table-driven CRC-16/MODBUS and word-wise CRC-32.
#include "utils/crc.hpp"

namespace dvr::utils {

uint16_t crc16_modbus(std::span<const uint8_t> bytes) {
  uint16_t reg = 0xFFFF;
  for (uint8_t b : bytes) reg = static_cast<uint16_t>((reg >> 8) ^ CRC16_TABLE[(reg ^ b) & 0xFF]);
  return reg;
}

uint32_t crc32_words(std::span<const uint8_t> bytes) {
  uint32_t reg = 0xFFFFFFFFu;
  const std::size_t words = bytes.size() / 4;
  for (std::size_t w = 0; w < words; ++w) {
    const uint8_t* p = bytes.data() + 4 * w;
    // The hand's CRC unit reads memory as little-endian words, most significant bit first.
    reg ^= uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    for (int i = 0; i < 4; ++i) reg = (reg << 8) ^ CRC32_TABLE[reg >> 24];
  }
  return reg;
}

}  // namespace dvr::utils
