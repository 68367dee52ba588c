// Frame builder: kit frame layout, the builders' debug lines, and hand request framing.
#include <gtest/gtest.h>

#include <vector>

#include "proto/msg_builder.hpp"
#include "proto/zorel/msg_builder.hpp"
#include "support/log_capture.hpp"

namespace dvr::proto {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(MessageBuilderTest, KitFrames) {
  const MessageBuilder& kit = KIT_FRAME_BUILDER();
  EXPECT_EQ(&kit, &KIT_FRAME_BUILDER());
  EXPECT_EQ(kit.header_version(), 2);
  EXPECT_EQ(kit.builder_type(), MsgType::Ulo);

  // Empty payload to module 3: 13 bytes, CRC-16/MODBUS DA 94 stored low byte first.
  EXPECT_EQ(kit.build_frame({}, 3), (Bytes{0x48, 0x54, 0x56, 0x57, 0x02, 0x0C, 0x00, 0x00, 0x01, 0x03, 0x00, 0xDA, 0x94}));

  const Bytes payload(300, 0x5A);
  const Bytes frame = kit.build_frame(payload, 2);
  ASSERT_EQ(frame.size(), 313u);
  EXPECT_EQ(frame[6], 0x2C);  // 300 little-endian
  EXPECT_EQ(frame[7], 0x01);
  EXPECT_EQ(frame[8], 0x01);  // source: the application
  EXPECT_EQ(frame[9], 0x02);
  EXPECT_EQ(kit.build_frame(payload, 2), frame);  // nothing varies between builds
}

TEST(MessageBuilderTest, ConfigurationDebugLines) {
  testing::LogCapture capture;
  DVR_REQUIRE_LOG_CAPTURE(capture);
  MessageBuilder kit(MsgType::Ulo);
  MessageBuilder hand(MsgType::Zorel);
  EXPECT_EQ(hand.header_prefix(), (Bytes{'H', 't', 'W', 'K'}));
  const auto lines = capture.lines(kMsgBuilderTarget);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::Debug);
  EXPECT_EQ(lines[0].message, "BuilderType: Ulo, Project ID: 0xc, Header version: 2, header_prefix: [48, 54, 56, 57, 2, c]");
  EXPECT_EQ(lines[1].message, "BuilderType: Zorel, Project ID: 0xa, Header version: 0, header_prefix: [48, 74, 57, 4b]");
}

TEST(ZorelFrameEncoderTest, PresetFrame) {
  testing::LogCapture capture;
  // HtWK, destination 2, source 3, length 4, payload 0A 02 08 01, no pad, CRC worked out by
  // hand as the MPEG-2 CRC of the byte-swapped words.
  const Bytes expected{0x48, 0x74, 0x57, 0x4B, 0x02, 0x03, 0x00, 0x04, 0x0A, 0x02, 0x08, 0x01, 0xA2, 0xF8, 0xA9, 0x1F};
  EXPECT_EQ(zorel::encode_app_to_mtr_preset(), expected);
  EXPECT_EQ(zorel::encode_app_to_mtr_preset(), expected);
  if (testing::LogCapture::available()) {
    const auto lines = capture.lines(zorel::kZorelMsgBuilderTarget);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].message, R"(encode_app_to_mtr: {"otaOperationRequest":{"cmdCode":"OTACMD_ENTER_OTA"}})");
  }
}

TEST(ZorelFrameEncoderTest, DestinationAndPadding) {
  struct Case {
    uint8_t slave;
    uint8_t destination;
  };
  for (const Case c : {Case{0, 2}, Case{3, 2}, Case{9, 2}, Case{10, 10}, Case{254, 254}}) {
    SCOPED_TRACE(int{c.slave});
    EXPECT_EQ(zorel::frame_app_to_mtr(Bytes{1}, c.slave)[4], c.destination);
  }
  struct Size {
    std::size_t payload;
    std::size_t frame;
  };
  for (const Size s : {Size{0, 12}, Size{1, 16}, Size{3, 16}, Size{4, 16}, Size{5, 20}}) {
    SCOPED_TRACE(s.payload);
    const Bytes frame = zorel::frame_app_to_mtr(Bytes(s.payload, 0xFF), 3);
    ASSERT_EQ(frame.size(), s.frame);
    for (std::size_t i = 8 + s.payload; i < s.frame - 4; ++i) EXPECT_EQ(frame[i], 0x00) << "pad byte " << i;
  }
  // Empty payload: the checksum covers the 8 header bytes only (worked out by hand).
  EXPECT_EQ(zorel::frame_app_to_mtr({}, 10),
            (Bytes{0x48, 0x74, 0x57, 0x4B, 0x0A, 0x03, 0x00, 0x00, 0x0D, 0x71, 0x44, 0x7F}));
  const Bytes long_frame = zorel::frame_app_to_mtr(Bytes(300, 1), 3);
  EXPECT_EQ(long_frame[6], 0x01);  // 300 big-endian
  EXPECT_EQ(long_frame[7], 0x2C);
}

}  // namespace
}  // namespace dvr::proto
