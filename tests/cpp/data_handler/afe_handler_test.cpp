// Sample rows: unpacking, channel order, AFE scaling and malformed lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "data_handler/afe_handler.hpp"
#include "ulo/sample_buffer.hpp"

namespace dvr::data_handler {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> s;
  for (int b : v) s.push_back(static_cast<uint8_t>(b));
  return s;
}

// Each row is written into a vector that still holds an earlier, longer row, as when one
// vector serves every row of a take.
template <class T>
std::vector<T> used_row() {
  return std::vector<T>(70, T{9});
}

std::vector<double> afe(uint32_t seq, uint32_t lead_off, std::span<const uint8_t> joined) {
  auto row = used_row<double>();
  afe_row(seq, lead_off, joined, row);
  return row;
}

std::vector<double> flex(uint32_t seq, std::span<const uint8_t> joined) {
  auto row = used_row<double>();
  flex_row(seq, joined, row);
  return row;
}

std::vector<int16_t> xyz(uint32_t seq, std::span<const std::span<const uint8_t>> parts) {
  auto row = used_row<int16_t>();
  xyz_row(seq, parts, row);
  return row;
}

}  // namespace

TEST(AfeHandlerTest, AfeScalingMatchesWorkedValues) {
  uint64_t bits;
  std::memcpy(&bits, &AFE_SCALE, sizeof bits);
  EXPECT_EQ(bits, 0x3E69D036D0A3D771u);
  struct Case {
    std::vector<uint8_t> sample;
    double expected;
  };
  const Case cases[] = {
      {bytes({0x7F, 0xFF, 0xFF}), 403333.3333333333},
      {bytes({0x80, 0x00, 0x00}), -403333.38141441916},
      {bytes({0x00, 0x00, 0x01}), 0.048081085850527186},
      {bytes({0x00, 0x03, 0xE8}), 48.08108585052718},  // scaled in two steps, not pre-multiplied
  };
  for (const auto& c : cases) {
    auto row = afe(7, 3, c.sample);
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0], 7.0);
    EXPECT_EQ(row[1], 3.0);
    EXPECT_EQ(row[2], c.expected);
  }
  EXPECT_EQ(afe(1, 2, bytes({1, 2, 3, 4})), (std::vector<double>{1, 2}));
}

TEST(AfeHandlerTest, FlexRowsListEachChannelInTurn) {
  // Two groups of six channels: channel c of group g holds 10*g + c (group 1 negative).
  std::vector<uint8_t> group0, group1;
  for (int c = 0; c < 6; ++c) {
    group0.insert(group0.end(), {static_cast<uint8_t>(c), 0});
    int16_t v = static_cast<int16_t>(-(10 + c));
    group1.insert(group1.end(), {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF)});
  }
  std::vector<uint8_t> joined = group0;
  joined.insert(joined.end(), group1.begin(), group1.end());
  EXPECT_EQ(flex(99, joined), (std::vector<double>{99, 0, -10, 1, -11, 2, -12, 3, -13, 4, -14, 5, -15}));
  EXPECT_EQ(flex(5, std::vector<uint8_t>(13, 0)), (std::vector<double>{5}));
}

TEST(AfeHandlerTest, XyzRows) {
  const uint8_t acc[] = {1, 0, 0xFF, 0xFF, 0, 0x80};
  const uint8_t gyro_bad[] = {1, 2, 3, 4, 5, 6, 7};
  std::span<const uint8_t> parts[] = {acc, gyro_bad};
  EXPECT_EQ(xyz(40000, parts), (std::vector<int16_t>{-25536, 1, -1, -32768}));
  EXPECT_EQ(xyz(65536, {}), (std::vector<int16_t>{0}));
  std::vector<int16_t> samples{4};
  unpack_xyz_samples({}, samples);
  EXPECT_EQ(samples, (std::vector<int16_t>{4}));  // appends, and nothing for no bytes
}

// Entries by their sequence numbers; entry i carries i copies of the byte i, and an IMU-like
// second string of one byte 0xFF when i is even.
ulo::SampleEntry entry(uint32_t i) {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b;
    for (uint8_t k = 0; k < 64; ++k) b.insert(b.end(), k, k);
    return b;
  }();
  static const uint8_t tail[] = {0xFF};
  const size_t start = i * (i - 1) / 2;
  return {i, i + 100, std::span<const uint8_t>(bytes).subspan(start, i),
          i % 2 == 0 ? std::span<const uint8_t>(tail) : std::span<const uint8_t>()};
}

// The sequence numbers of taken entries, each checked against what it was filed with.
std::vector<uint32_t> seqs(const ulo::SampleEntries& taken) {
  std::vector<uint32_t> out;
  for (size_t k = 0; k < taken.size(); ++k) {
    const ulo::SampleEntry& e = taken[k];
    const uint32_t i = e.seq_num();
    EXPECT_EQ(e.lead_off_bits(), i + 100);
    EXPECT_EQ(std::vector<uint8_t>(e.first().begin(), e.first().end()), std::vector<uint8_t>(i, static_cast<uint8_t>(i)));
    EXPECT_EQ(e.second().size(), i % 2 == 0 ? 1u : 0u);
    out.push_back(i);
  }
  return out;
}

TEST(SampleBufferTest, TakeNewestTrimAndClean) {
  ulo::BufferLength length;
  ulo::SampleBuffer buf(length);
  for (uint32_t i = 1; i <= 10; ++i) buf.push_and_trim(entry(i));
  EXPECT_EQ(seqs(buf.take(3, false)), (std::vector<uint32_t>{8, 9, 10}));
  EXPECT_EQ(seqs(buf.take(3, false)), (std::vector<uint32_t>{5, 6, 7}));
  EXPECT_EQ(seqs(buf.take(0, false)), (std::vector<uint32_t>{}));
  EXPECT_EQ(buf.size(), 4u);
  EXPECT_EQ(seqs(buf.take(100, false)), (std::vector<uint32_t>{1, 2, 3, 4}));

  for (uint32_t i = 1; i <= 8; ++i) buf.push_and_trim(entry(i));
  length.set(5);
  EXPECT_EQ(buf.size(), 8u);  // a lowered setting applies at the next append
  buf.push_and_trim(entry(9));
  EXPECT_EQ(seqs(buf.take(2, false)), (std::vector<uint32_t>{8, 9}));
  EXPECT_EQ(seqs(buf.take(0, true)), (std::vector<uint32_t>{}));
  EXPECT_EQ(buf.size(), 0u);
  length.set(0);
  buf.push_and_trim(entry(1));
  EXPECT_EQ(buf.size(), 0u);
}

TEST(SampleBufferTest, EntriesKeepTheirBytesAcrossTheRingsWrapAndGrowth) {
  // Trimmed at 7 entries while some 2000 go through: the byte ring wraps many times; then a
  // larger bound lets it grow while it holds wrapped bytes.
  ulo::BufferLength length;
  length.set(7);
  ulo::SampleBuffer buf(length);
  for (uint32_t n = 0; n < 2000; ++n) buf.push_and_trim(entry(n % 63 + 1));
  EXPECT_EQ(seqs(buf.take(3, false)).size(), 3u);
  length.set(100);
  for (uint32_t n = 0; n < 90; ++n) buf.push_and_trim(entry(n % 63 + 1));
  EXPECT_EQ(seqs(buf.take(1000, false)).size(), 94u);
  buf.push_and_trim(entry(5));
  buf.clear();
  EXPECT_EQ(buf.size(), 0u);
  buf.push_and_trim(entry(6));
  EXPECT_EQ(seqs(buf.take(1, true)), (std::vector<uint32_t>{6}));
}

}  // namespace dvr::data_handler
