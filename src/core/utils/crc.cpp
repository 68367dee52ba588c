// CRC-16/MODBUS (carry-less multiplication where the processor has it, else a table sliced
// by eight) and word-wise CRC-32.
#include "utils/crc.hpp"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DVR_CRC_CLMUL 1
#include <immintrin.h>
#endif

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

// The reflected register fed with n bytes by table.
uint16_t crc16_table(uint16_t reg, const uint8_t* p, std::size_t n) {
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

#ifdef DVR_CRC_CLMUL
// Folding by carry-less multiplication. The bytes are read as one polynomial whose first bit
// (the low bit of the first byte) is its highest coefficient; the CRC is that polynomial,
// with the initial register added to its first 16 bits, times x^16 modulo P = x^16 + x^15 +
// x^2 + 1. A 16-byte state S followed by the next 16 bytes C stands for S x^128 + C, which
// modulo P is the 16 bytes SH K1 + SL K2 + C, where SH and SL are the halves of S: so the
// state folds forward 16 bytes per step, and the table finishes the last state and the tail.
//
// In a 64-bit lane bit i is the coefficient of x^(63 - i), as the bytes are laid out; the
// carry-less product of two such lanes is then the product times x, in the same order over
// 128 bits. The constants hold one power of x less for that: K1 = x^191, K2 = x^127 mod P.
constexpr uint32_t x_pow_mod_p(unsigned n) {
  uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x18005;
  }
  return r;
}

constexpr uint64_t lane_of(uint32_t poly) {
  uint64_t v = 0;
  for (unsigned d = 0; d < 16; ++d)
    if (poly >> d & 1) v |= uint64_t{1} << (63 - d);
  return v;
}

constexpr uint64_t K1 = lane_of(x_pow_mod_p(191));  // multiplies the first half of the state
constexpr uint64_t K2 = lane_of(x_pow_mod_p(127));  // multiplies the second half

__attribute__((target("pclmul,sse2"))) uint16_t crc16_clmul(const uint8_t* p, std::size_t n) {
  __m128i state = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_cvtsi32_si128(0xFFFF));
  p += 16;
  n -= 16;
  const __m128i k = _mm_set_epi64x(static_cast<long long>(K2), static_cast<long long>(K1));
  for (; n >= 16; p += 16, n -= 16) {
    const __m128i first = _mm_clmulepi64_si128(state, k, 0x00);
    const __m128i second = _mm_clmulepi64_si128(state, k, 0x11);
    state = _mm_xor_si128(_mm_xor_si128(first, second), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  uint8_t folded[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), state);
  return crc16_table(crc16_table(0, folded, 16), p, n);
}

// Read when the module is loaded; the processor's feature list is filled in first, as a
// static constructor may run before the runtime library's own.
const bool kHasClmul = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") != 0;
}();
#endif

}  // namespace

uint16_t crc16_modbus(std::span<const uint8_t> bytes) {
#ifdef DVR_CRC_CLMUL
  // Below two blocks the table is as fast.
  if (bytes.size() >= 32 && kHasClmul) return crc16_clmul(bytes.data(), bytes.size());
#endif
  return crc16_table(0xFFFF, bytes.data(), bytes.size());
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
