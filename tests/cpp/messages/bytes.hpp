// Byte strings for the message tests, written as hex text ("0A 02 08 01").
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace dvr::test {

// Turns hex text into bytes by pairing digits of either case, so "0A 02" gives {10, 2}, and joins
// two byte vectors.
inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    // Other characters are skipped, even between the two digits of a byte.
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace dvr::test
