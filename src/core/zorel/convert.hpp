// Conversions between register words and the texts and bytes the hand stores in them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace dvr::zorel {

// Two characters per word, high byte first, each byte taken as the code point of the same
// number (so 0x80..0xFF are Latin-1 letters, not raw bytes); trailing NULs removed, inner
// ones kept. The result is UTF-8.
std::string registers_to_string(std::span<const uint16_t> words);

// Bytes packed big-endian into words, a last odd byte in the high half, then zero words up
// to at least 10. Longer inputs are not cut.
std::vector<uint16_t> bytes_to_registers(std::span<const uint8_t> bytes);

// The 16 bits of a register read as two's complement (65535 is -1).
constexpr int16_t as_signed(uint16_t word) { return static_cast<int16_t>(word); }
// The low byte of a register, where the hand keeps byte-sized fields.
constexpr uint8_t low_byte(uint16_t word) { return static_cast<uint8_t>(word & 0xFF); }

}  // namespace dvr::zorel
