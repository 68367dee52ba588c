// Unpacking and scaling of the kit's raw sample bytes into rows of numbers.
//
// Each row function writes one row into `row`, replacing what it held, so that one vector
// serves every row of a take.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace dvr::data_handler {

// 24-bit AFE counts to microvolts: the double whose bits are 0x3E69D036D0A3D771.
inline constexpr double AFE_SCALE = 4.8081085850527186e-8;

// Appends the signed 16-bit little-endian values (x, y, z, ...) of a byte string whose length
// is a multiple of 6; any other non-empty length logs "Invalid data length: N" and appends
// nothing.
void unpack_xyz_samples(std::span<const uint8_t> bytes, std::vector<int16_t>& out);

// seq_num, then each of the six channels' values one after another (groups of 12 bytes, six
// signed 16-bit little-endian values each) from the joined channel bytes. A length that is no
// multiple of 12 ends the row after seq_num.
void flex_row(uint32_t seq_num, std::span<const uint8_t> bytes, std::vector<double>& row);

// seq_num, lead_off_bits, then each signed 24-bit big-endian sample of the joined channel
// bytes scaled by AFE_SCALE and 1e6 (in that order). A length that is no multiple of 3 ends
// the row after the two numbers.
void afe_row(uint32_t seq_num, uint32_t lead_off_bits, std::span<const uint8_t> bytes, std::vector<double>& row);

// The low 16 bits of seq_num as a signed number, then the unpacked samples of each part.
void xyz_row(uint32_t seq_num, std::span<const std::span<const uint8_t>> parts, std::vector<int16_t>& row);

}  // namespace dvr::data_handler
