// The two frame checksums: CRC-16/MODBUS and the word-wise CRC-32 of hand frames.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace dvr::utils {

namespace detail {

// Reflected CRC-16 table of polynomial 0x8005 (0xA001 reversed): entry 1 is 0xC0C1, entry
// 255 is 0x4040.
constexpr std::array<uint16_t, 256> make_crc16_table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t reg = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) ? static_cast<uint16_t>((reg >> 1) ^ 0xA001) : static_cast<uint16_t>(reg >> 1);
    table[i] = reg;
  }
  return table;
}

// Most-significant-bit-first CRC-32 table of polynomial 0x04C11DB7.
constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t reg = i << 24;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    table[i] = reg;
  }
  return table;
}

}  // namespace detail

inline constexpr std::array<uint16_t, 256> CRC16_TABLE = detail::make_crc16_table();
inline constexpr std::array<uint32_t, 256> CRC32_TABLE = detail::make_crc32_table();

// CRC-16/MODBUS: initial 0xFFFF, reflected in and out, no final XOR ("123456789" -> 0x4B37).
uint16_t crc16_modbus(std::span<const uint8_t> bytes);

// CRC-32 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, unreflected, no final XOR) fed one
// little-endian 32-bit word at a time: the CRC-32/MPEG-2 of the bytes with every group of
// four reversed. Trailing bytes that do not fill a word are ignored, as the hand does.
uint32_t crc32_words(std::span<const uint8_t> bytes);

}  // namespace dvr::utils
