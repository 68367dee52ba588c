// Kit command encoders: exact frames, the message-id counter and its wrap, the control-box
// family, and the JSON log line made only when info logging is on.
#include <gtest/gtest.h>

#include <vector>

#include "proto/enums.hpp"
#include "support/log_capture.hpp"
#include "ulo/msg_builder.hpp"

namespace dvr::ulo {
namespace {

using Bytes = std::vector<uint8_t>;
namespace up = ulo_proto;

// Puts the counter back however a test ends: other tests of the binary share it.
struct CounterGuard {
  uint32_t saved = KIT_MSG_ID().load();
  ~CounterGuard() { KIT_MSG_ID().store(saved); }
};

TEST(KitMsgBuilderTest, SensorCommandFrame) {
  up::AppSensor msg;
  msg.msg_id = 7;
  msg.msg_cmd = static_cast<int32_t>(up::SensorCmd::GetPortStat);
  auto [id, frame] = encode_app_to_sensor(msg);
  EXPECT_EQ(id, 7u);
  // Header to module 3, payload 08 07 10 03, CRC-16/MODBUS 0x54B6 computed by hand, low byte first.
  EXPECT_EQ(frame, (Bytes{'H', 'T', 'V', 'W', 0x02, 0x0C, 0x04, 0x00, 0x01, 0x03, 0x00, 0x08, 0x07, 0x10, 0x03, 0xB6,
                          0x54}));
}

TEST(KitMsgBuilderTest, IdsCountUpAndWrapToZero) {
  CounterGuard guard;
  KIT_MSG_ID().store(0xFFFFFFFE);
  EXPECT_EQ(next_kit_msg_id(), 0xFFFFFFFEu);
  EXPECT_EQ(next_kit_msg_id(), 0xFFFFFFFFu);
  // The id 0 is the default value and is not written: the dongle frame carries msg_type 2 only
  // (CRC 0xF2F4 computed by hand).
  EXPECT_EQ(dongle_command_frame(up::DongleMsgType::ConfigGet),
            (Bytes{'H', 'T', 'V', 'W', 0x02, 0x0C, 0x02, 0x00, 0x01, 0x02, 0x00, 0x10, 0x02, 0xF4, 0xF2}));
  EXPECT_EQ(next_kit_msg_id(), 1u);
}

TEST(KitMsgBuilderTest, LogLinesAndControlBoxFamily) {
  testing::LogCapture capture;
  DVR_REQUIRE_LOG_CAPTURE(capture);
  CounterGuard guard;
  KIT_MSG_ID().store(9);
  up::FlexConfig flex;
  flex.sample_rate = static_cast<int32_t>(up::SamplingRate::SamplingRate50);
  const Bytes sensor_frame = device_command_frame(up::SensorCmd::ReqNone, flex);

  // The control-box message carries the same fields under the same numbers: the same bytes.
  proto::set_use_control_box(true);
  KIT_MSG_ID().store(9);
  const Bytes box_frame = device_command_frame(up::SensorCmd::ReqNone, flex);
  proto::set_use_control_box(false);
  EXPECT_EQ(box_frame, sensor_frame);
  EXPECT_EQ(capture.lines(kMsgBuilderTarget),
            (std::vector<testing::LogLine>{
                {log::Level::Info, kMsgBuilderTarget, R"(encode_app_to_sensor, {"msgId":9,"flexConfig":{"sampleRate":"SAMPLING_RATE_50"}})"},
                {log::Level::Info, kMsgBuilderTarget, R"(encode_app_to_mcu, msg: {"msgId":9,"flexConfig":{"sampleRate":"SAMPLING_RATE_50"}})"}}));

  // With info logging off the frame is the same and no line is made.
  capture.clear();
  log::set_max_level(log::LevelFilter::Warn);
  KIT_MSG_ID().store(9);
  EXPECT_EQ(device_command_frame(up::SensorCmd::ReqNone, flex), sensor_frame);
  EXPECT_TRUE(capture.lines(kMsgBuilderTarget).empty());
  log::set_max_level(log::LevelFilter::Trace);
}

}  // namespace
}  // namespace dvr::ulo
