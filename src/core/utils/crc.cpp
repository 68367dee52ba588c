// Table-driven CRC-16/MODBUS (sliced by eight) and word-wise CRC-32.
#include "utils/crc.hpp"

#include <cstring>

namespace dvr::utils {
namespace {

// Slicing by eight for the reflected CRC-16: SLICES[k][b] is the register after feeding byte
// b followed by k zero bytes, so eight input bytes fold into eight independent lookups.
constexpr std::array<std::array<uint16_t, 256>, 8> make_slices() {
  std::array<std::array<uint16_t, 256>, 8> t{};
  t[0] = CRC16_TABLE;
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t b = 0; b < 256; ++b)
      t[k][b] = static_cast<uint16_t>((t[k - 1][b] >> 8) ^ CRC16_TABLE[t[k - 1][b] & 0xFF]);
  return t;
}
constexpr auto SLICES = make_slices();

}  // namespace

uint16_t crc16_modbus(std::span<const uint8_t> bytes) {
  uint16_t reg = 0xFFFF;
  const uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);  // little-endian host: byte 0 in the low bits
    v ^= reg;
    reg = static_cast<uint16_t>(SLICES[7][v & 0xFF] ^ SLICES[6][(v >> 8) & 0xFF] ^ SLICES[5][(v >> 16) & 0xFF] ^
                                SLICES[4][(v >> 24) & 0xFF] ^ SLICES[3][(v >> 32) & 0xFF] ^
                                SLICES[2][(v >> 40) & 0xFF] ^ SLICES[1][(v >> 48) & 0xFF] ^ SLICES[0][v >> 56]);
  }
  for (; n > 0; ++p, --n) reg = static_cast<uint16_t>((reg >> 8) ^ CRC16_TABLE[(reg ^ *p) & 0xFF]);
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
