// What a kit sample buffer keeps of a sample message: the numbers its row starts with and the
// sample bytes the row is unpacked from, in one allocation.
//
// A row reads only these: a flex or AFE row the channel byte strings joined into one run (so
// they are joined once, when the message is filed), an IMU row its acceleration and gyroscope
// bytes apart, a magnetometer row its bytes. Everything else of the message (the flex error,
// the IMU's Euler and correction data, its port) is never read and not kept. The rows and
// their "Invalid data length" records come out as from a whole copy of the message.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "proto_gen/ulo_proto.hpp"

namespace dvr::ulo {

class SampleEntry {
 public:
  static SampleEntry of(const ulo_proto::FlexData& m) { return SampleEntry(m.seq_num, 0, m.channel_adc_value.joined()); }
  static SampleEntry of(const ulo_proto::AfeData& m) {
    return SampleEntry(m.seq_num, m.lead_off_bits, m.channel_adc_value.joined());
  }
  static SampleEntry of(const ulo_proto::ImuData& m) { return SampleEntry(m.seq_num, 0, m.acc_raw_data, m.gyro_raw_data); }
  static SampleEntry of(const ulo_proto::MagData& m) { return SampleEntry(m.seq_num, 0, m.mag_raw_data); }

  uint32_t seq_num() const { return seq_num_; }
  uint32_t lead_off_bits() const { return lead_off_bits_; }  // AFE only; 0 for the others
  // Every byte kept: the joined channels (flex, AFE) or the magnetometer's bytes.
  std::span<const uint8_t> bytes() const { return {bytes_.get(), size_}; }
  // The IMU's two byte strings: acceleration, then gyroscope.
  std::span<const uint8_t> first() const { return bytes().first(split_); }
  std::span<const uint8_t> second() const { return bytes().subspan(split_); }

 private:
  // Two byte strings kept apart (the second may be empty), in one allocation; a frame is at
  // most 81920 bytes, so sizes fit 32 bits.
  SampleEntry(uint32_t seq_num, uint32_t lead_off_bits, std::span<const uint8_t> first,
              std::span<const uint8_t> second = {})
      : seq_num_(seq_num),
        lead_off_bits_(lead_off_bits),
        split_(static_cast<uint32_t>(first.size())),
        size_(static_cast<uint32_t>(first.size() + second.size())) {
    if (size_ == 0) return;
    bytes_ = std::make_unique_for_overwrite<uint8_t[]>(size_);
    if (!first.empty()) std::memcpy(bytes_.get(), first.data(), first.size());
    if (!second.empty()) std::memcpy(bytes_.get() + split_, second.data(), second.size());
  }

  uint32_t seq_num_ = 0;
  uint32_t lead_off_bits_ = 0;
  uint32_t split_ = 0;  // where the second byte string starts
  uint32_t size_ = 0;
  std::unique_ptr<uint8_t[]> bytes_;
};

}  // namespace dvr::ulo
