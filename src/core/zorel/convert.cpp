// Register-word text and byte conversions.
#include "zorel/convert.hpp"

#include <algorithm>

namespace dvr::zorel {
namespace {

void append_code_point(std::string& out, uint8_t byte) {
  if (byte < 0x80) {
    out += static_cast<char>(byte);
  } else {
    // Two bytes are enough for any value here: 0xFF gives C3 BF, and 0xE9 gives C3 A9.
    out += static_cast<char>(0xC0 | (byte >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3F));
  }
}

}  // namespace

std::string registers_to_string(std::span<const uint16_t> words) {
  std::vector<uint8_t> bytes;
  bytes.reserve(2 * words.size());
  for (uint16_t w : words) {
    bytes.push_back(static_cast<uint8_t>(w >> 8));
    bytes.push_back(static_cast<uint8_t>(w & 0xFF));
  }
  while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
  std::string out;
  // A lower bound only: each byte from 0x80 up grows to two, so the string may still reallocate.
  out.reserve(bytes.size());
  for (uint8_t b : bytes) append_code_point(out, b);
  return out;
}

std::vector<uint16_t> bytes_to_registers(std::span<const uint8_t> bytes) {
  std::vector<uint16_t> words;
  // Rounds an odd byte count up and covers the padding, so neither loop below reallocates; empty
  // input yields ten zero words.
  words.reserve(std::max<std::size_t>(10, (bytes.size() + 1) / 2));
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const uint16_t high = bytes[i];
    // The bound check keeps an odd length from reading past the span: 41 42 43 becomes 0x4142,
    // 0x4300, then eight zero words.
    const uint16_t low = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    words.push_back(static_cast<uint16_t>((high << 8) | low));
  }
  while (words.size() < 10) words.push_back(0);
  return words;
}

}  // namespace dvr::zorel
