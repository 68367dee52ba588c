// Checksums against published check values and values worked out by hand.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "utils/crc.hpp"

namespace dvr::utils {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(CrcTest, Crc16Modbus) {
  EXPECT_EQ(CRC16_TABLE[1], 0xC0C1);
  EXPECT_EQ(CRC16_TABLE[255], 0x4040);
  struct Case {
    std::vector<uint8_t> in;
    uint16_t crc;
  };
  for (const auto& c : {
           Case{bytes("123456789"), 0x4B37},  // published check value of CRC-16/MODBUS
           Case{{}, 0xFFFF},
           // A kit frame header with an empty payload for module 3: stored as DA 94.
           Case{{0x48, 0x54, 0x56, 0x57, 0x02, 0x0C, 0x00, 0x00, 0x01, 0x03, 0x00}, 0x94DA},
       }) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(crc16_modbus(c.in), c.crc);
  }
}

TEST(CrcTest, Crc16MatchesBitwiseDefinitionAtEveryLength) {
  // The definition, bit by bit: reflected polynomial 0xA001, register 0xFFFF.
  auto bitwise = [](const std::vector<uint8_t>& in) {
    uint16_t reg = 0xFFFF;
    for (uint8_t b : in) {
      reg ^= b;
      for (int i = 0; i < 8; ++i) reg = (reg & 1) ? static_cast<uint16_t>((reg >> 1) ^ 0xA001) : static_cast<uint16_t>(reg >> 1);
    }
    return reg;
  };
  std::vector<uint8_t> in;
  uint32_t x = 12345;
  // Every tail length after every number of 16-byte blocks that a frame may be folded by.
  for (size_t len = 0; len <= 300; ++len) {
    SCOPED_TRACE(len);
    EXPECT_EQ(crc16_modbus(in), bitwise(in));
    x = x * 1103515245u + 12345u;
    in.push_back(static_cast<uint8_t>(x >> 16));
  }
}

TEST(CrcTest, Crc32Words) {
  EXPECT_EQ(CRC32_TABLE[1], 0x04C11DB7u);
  struct Case {
    std::vector<uint8_t> in;
    uint32_t crc;
  };
  for (const auto& c : {
           Case{bytes(std::string_view("123456789\0\0\0", 12)), 0xAFF19057u},
           Case{{}, 0xFFFFFFFFu},
           Case{{1, 2, 3}, 0xFFFFFFFFu},  // no whole word
           // Trailing bytes beyond the last whole word do not count.
           Case{bytes(std::string_view("123456789\0\0\0\x7f", 13)), 0xAFF19057u},
           // Hand frame header HtWK 03 02 00 01, payload 2A, three pad bytes.
           Case{{0x48, 0x74, 0x57, 0x4B, 0x03, 0x02, 0x00, 0x01, 0x2A, 0x00, 0x00, 0x00}, 0x2B43A7DFu},
       }) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(crc32_words(c.in), c.crc);
  }
}

}  // namespace
}  // namespace dvr::utils
