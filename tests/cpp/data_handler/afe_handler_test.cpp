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

TEST(SampleBufferTest, TakeNewestTrimAndClean) {
  ulo::BufferLength length;
  ulo::SampleBuffer<int> buf(length);
  for (int i = 1; i <= 10; ++i) buf.push_and_trim(i);
  EXPECT_EQ(buf.take(3, false), (std::vector<int>{8, 9, 10}));
  EXPECT_EQ(buf.take(3, false), (std::vector<int>{5, 6, 7}));
  EXPECT_EQ(buf.take(0, false), (std::vector<int>{}));
  EXPECT_EQ(buf.size(), 4u);
  EXPECT_EQ(buf.take(100, false), (std::vector<int>{1, 2, 3, 4}));

  for (int i = 1; i <= 8; ++i) buf.push_and_trim(i);
  length.set(5);
  EXPECT_EQ(buf.size(), 8u);  // a lowered setting applies at the next append
  buf.push_and_trim(9);
  EXPECT_EQ(buf.take(0, true), (std::vector<int>{}));
  EXPECT_EQ(buf.size(), 0u);
  length.set(0);
  buf.push_and_trim(1);
  EXPECT_EQ(buf.size(), 0u);
}

}  // namespace dvr::data_handler
