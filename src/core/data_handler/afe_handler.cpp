// Sample unpacking and scaling.
#include "data_handler/afe_handler.hpp"

#include "utils/log.hpp"

namespace dvr::data_handler {
namespace {

// Each row function first resets the row to its leading numbers and only then checks the length,
// so a bad length logs an error and still leaves a short, usable row. The samples are then decoded
// by hand from bytes, little-endian for 16-bit values and big-endian for 24-bit ones. xyz_row
// delegates to unpack_xyz_samples, which appends without clearing, so several parts can build up
// one row.
constexpr const char* kTarget = "do_vereva_riv::data_handler::afe_handler";
constexpr const char* kFile = "src/data_handler/afe_handler";

void log_invalid_length(size_t len, uint32_t line) {
  DVR_LOG_AT(log::Level::Error, kTarget, kFile, line, "Invalid data length: {}", len);
}

int16_t le16(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))); }

}  // namespace

void unpack_xyz_samples(std::span<const uint8_t> bytes, std::vector<int16_t>& out) {
  if (bytes.empty()) return;
  if (bytes.size() % 6 != 0) {
    log_invalid_length(bytes.size(), __LINE__);
    return;
  }
  for (size_t i = 0; i < bytes.size(); i += 2) out.push_back(le16(&bytes[i]));
}

void flex_row(uint32_t seq_num, std::span<const uint8_t> bytes, std::vector<double>& row) {
  row.assign(1, static_cast<double>(seq_num));
  if (bytes.size() % 12 != 0) {
    log_invalid_length(bytes.size(), __LINE__);
    return;
  }
  const size_t groups = bytes.size() / 12;
  row.reserve(1 + 6 * groups);
  // Regroups the values by channel: with 24 bytes, channel 1 reads offsets 2 and 14 before channel
  // 2 starts.
  for (size_t channel = 0; channel < 6; ++channel)
    for (size_t g = 0; g < groups; ++g) row.push_back(le16(&bytes[g * 12 + channel * 2]));
}

void afe_row(uint32_t seq_num, uint32_t lead_off_bits, std::span<const uint8_t> bytes, std::vector<double>& row) {
  row.assign({static_cast<double>(seq_num), static_cast<double>(lead_off_bits)});
  if (bytes.size() % 3 != 0) {
    log_invalid_length(bytes.size(), __LINE__);
    return;
  }
  row.reserve(2 + bytes.size() / 3);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Bytes FF FF FE give 0xFFFFFE, which the shift pair below turns into -2.
    uint32_t raw = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    int32_t s = static_cast<int32_t>(raw << 8) >> 8;  // sign-extend 24 bits
    row.push_back((static_cast<double>(s) * AFE_SCALE) * 1000000.0);
  }
}

void xyz_row(uint32_t seq_num, std::span<const std::span<const uint8_t>> parts, std::vector<int16_t>& row) {
  // Keeps the bit pattern, so 40000 is stored as -25536 and 65536 wraps to 0.
  row.assign(1, static_cast<int16_t>(static_cast<uint16_t>(seq_num & 0xFFFF)));
  for (auto part : parts) unpack_xyz_samples(part, row);
}

}  // namespace dvr::data_handler
