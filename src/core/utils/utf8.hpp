// Reading UTF-8 strictly: the well-formed byte sequences of the Unicode standard (no overlong
// forms, no surrogates, nothing past U+10FFFF), one character at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dvr::utils {

struct Utf8Char {
  uint32_t code_point;  // U+FFFD for an ill-formed sequence
  // Bytes taken: the character's; for an ill-formed sequence the longest start of one that
  // could still have become a character (at least 1 byte), which a lossy conversion replaces
  // by one U+FFFD.
  std::size_t length;
  bool valid;
};

inline constexpr uint32_t kReplacementCharacter = 0xFFFD;

// The character that starts at `p` (p < end).
inline Utf8Char next_utf8_char(const uint8_t* p, const uint8_t* end) {
  const uint8_t lead = p[0];
  if (lead < 0x80) return {lead, 1, true};
  // The lead byte fixes the length and the range of the second byte; the further bytes are
  // 80..BF. The narrowed second-byte ranges exclude overlong forms (E0, F0), surrogates (ED)
  // and code points past U+10FFFF (F4); C0, C1 and F5..FF start nothing.
  std::size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;
  uint32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (p + k == end) return {kReplacementCharacter, k, false};
    const uint8_t b = p[k];
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return {kReplacementCharacter, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, length, true};
}

// Whether the bytes are well-formed UTF-8.
inline bool is_utf8(const uint8_t* p, std::size_t n) {
  const uint8_t* end = p + n;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const Utf8Char c = next_utf8_char(p, end);
    if (!c.valid) return false;
    p += c.length;
  }
  return true;
}

}  // namespace dvr::utils
