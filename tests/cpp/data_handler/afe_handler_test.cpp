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
    std::vector<uint8_t> parts[] = {c.sample};
    auto row = afe_row(7, 3, parts);
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0], 7.0);
    EXPECT_EQ(row[1], 3.0);
    EXPECT_EQ(row[2], c.expected);
  }
  std::vector<uint8_t> four[] = {bytes({1, 2}), bytes({3, 4})};
  EXPECT_EQ(afe_row(1, 2, four), (std::vector<double>{1, 2}));
}

TEST(AfeHandlerTest, FlexRowsListEachChannelInTurn) {
  // Two groups of six channels: channel c of group g holds 10*g + c (group 1 negative).
  std::vector<uint8_t> group0, group1;
  for (int c = 0; c < 6; ++c) {
    group0.insert(group0.end(), {static_cast<uint8_t>(c), 0});
    int16_t v = static_cast<int16_t>(-(10 + c));
    group1.insert(group1.end(), {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF)});
  }
  // Chunk boundaries inside a group do not matter: the parts are joined first.
  std::vector<uint8_t> tail(group0.begin() + 5, group0.end());
  tail.insert(tail.end(), group1.begin(), group1.end());
  std::vector<uint8_t> parts[] = {std::vector<uint8_t>(group0.begin(), group0.begin() + 5), tail};
  auto row = flex_row(99, parts);
  EXPECT_EQ(row, (std::vector<double>{99, 0, -10, 1, -11, 2, -12, 3, -13, 4, -14, 5, -15}));
  std::vector<uint8_t> odd[] = {std::vector<uint8_t>(13, 0)};
  EXPECT_EQ(flex_row(5, odd), (std::vector<double>{5}));
}

TEST(AfeHandlerTest, XyzRows) {
  const uint8_t acc[] = {1, 0, 0xFF, 0xFF, 0, 0x80};
  const uint8_t gyro_bad[] = {1, 2, 3, 4, 5, 6, 7};
  std::span<const uint8_t> parts[] = {acc, gyro_bad};
  EXPECT_EQ(xyz_row(40000, parts), (std::vector<int16_t>{-25536, 1, -1, -32768}));
  EXPECT_EQ(xyz_row(65536, {}), (std::vector<int16_t>{0}));
  EXPECT_TRUE(unpack_xyz_samples({}).empty());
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
