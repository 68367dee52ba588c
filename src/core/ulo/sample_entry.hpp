// What a kit sample buffer keeps of a sample message: the numbers its row starts with and the
// sample bytes the row is unpacked from.
//
// A row reads only these: a flex or AFE row the channel byte strings as one run (as the
// message holds them), an IMU row its acceleration and gyroscope bytes apart, a magnetometer
// row its bytes. Everything else of the message (the flex error, the IMU's Euler and
// correction data, its port) is never read and not kept. The rows and their "Invalid data
// length" records come out as from a whole copy of the message.
//
// An entry is a view: of the message while it is filed (the buffer copies what it shows), of
// the taken bytes when rows are made.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data_handler/afe_handler.hpp"
#include "proto_gen/ulo_proto.hpp"

namespace dvr::ulo {

class SampleEntry {
 public:
  static SampleEntry of(const ulo_proto::FlexData& m) { return {m.seq_num, 0, m.channel_adc_value.joined()}; }
  static SampleEntry of(const ulo_proto::AfeData& m) {
    return {m.seq_num, m.lead_off_bits, m.channel_adc_value.joined()};
  }
  static SampleEntry of(const ulo_proto::ImuData& m) { return {m.seq_num, 0, m.acc_raw_data, m.gyro_raw_data}; }
  static SampleEntry of(const ulo_proto::MagData& m) { return {m.seq_num, 0, m.mag_raw_data}; }

  // Two byte strings kept apart; the second is empty but for an IMU entry.
  SampleEntry(uint32_t seq_num, uint32_t lead_off_bits, std::span<const uint8_t> first,
              std::span<const uint8_t> second = {})
      : seq_num_(seq_num), lead_off_bits_(lead_off_bits), first_(first), second_(second) {}

  uint32_t seq_num() const { return seq_num_; }
  uint32_t lead_off_bits() const { return lead_off_bits_; }  // AFE only; 0 for the others
  // The joined channels (flex, AFE), the IMU's acceleration bytes or the magnetometer's bytes.
  std::span<const uint8_t> first() const { return first_; }
  // The IMU's gyroscope bytes.
  std::span<const uint8_t> second() const { return second_; }

 private:
  uint32_t seq_num_;
  uint32_t lead_off_bits_;
  std::span<const uint8_t> first_;
  std::span<const uint8_t> second_;
};

// The row an entry of each kind becomes: the numbers it starts with, then its samples
// unpacked and scaled (data_handler/afe_handler.hpp). Each replaces what `row` held.
inline void flex_row(const SampleEntry& e, std::vector<double>& row) {
  data_handler::flex_row(e.seq_num(), e.first(), row);
}
inline void afe_row(const SampleEntry& e, std::vector<double>& row) {
  data_handler::afe_row(e.seq_num(), e.lead_off_bits(), e.first(), row);
}
inline void imu_row(const SampleEntry& e, std::vector<int16_t>& row) {
  const std::span<const uint8_t> parts[] = {e.first(), e.second()};
  data_handler::xyz_row(e.seq_num(), parts, row);
}
inline void mag_row(const SampleEntry& e, std::vector<int16_t>& row) {
  const std::span<const uint8_t> parts[] = {e.first()};
  data_handler::xyz_row(e.seq_num(), parts, row);
}

}  // namespace dvr::ulo
