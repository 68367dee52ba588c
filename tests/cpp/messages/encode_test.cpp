// The encoder: bytes of the hand request and the kit commands, worked out by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "messages/bytes.hpp"
#include "messages/decode.hpp"
#include "messages/encode.hpp"
#include "proto_gen/ulo_proto.hpp"
#include "proto_gen/zorel_proto.hpp"

namespace dvr::messages {
namespace {

using test::hex;

// Checks the exact bytes, the length computed without encoding, and the way back through the
// decoder. The last step compares messages, so it does not suit values that are unequal to
// themselves, such as NaN.
template <class T>
void expect_bytes(const T& msg, const std::vector<uint8_t>& expected) {
  auto bytes = encode(msg);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(encoded_len(msg), expected.size());
  // and back again
  auto back = decode<T>(bytes);
  // A failed ASSERT leaves this helper only, before *back is read; the calling test carries on
  // with its next case.
  ASSERT_TRUE(back.has_value()) << back.error().description;
  EXPECT_EQ(*back, msg);
}

// Failures are reported from inside expect_bytes, so each call sits in its own block with a
// SCOPED_TRACE that names the case and ends with the block.
TEST(EncodeTest, KitCommands) {
  ulo_proto::AppSensor start;
  start.msg_id = 7;
  // Enum members are stored as int32_t, so the scoped enum value needs a cast.
  start.msg_cmd = static_cast<int32_t>(ulo_proto::SensorCmd::StartDataStream);
  {
    SCOPED_TRACE("msg_id 7, start of the data stream");
    expect_bytes(start, hex("08 07 10 06"));
  }
  {
    SCOPED_TRACE("all defaults");
    expect_bytes(ulo_proto::AppSensor{}, {});
  }
  // A nested message is written when it is present, even without content. CA 01 is 0x4A + 128 =
  // 202 = 25 * 8 + 2, so field 25, followed by length 0.
  ulo_proto::AppSensor flex;
  flex.flex_config.emplace();
  {
    SCOPED_TRACE("present flex_config at its defaults");
    expect_bytes(flex, hex("CA 01 00"));
  }
  flex.flex_config->sample_rate = 3;
  {
    SCOPED_TRACE("flex_config with sample_rate 3");
    expect_bytes(flex, hex("CA 01 02 08 03"));
  }
  // A negative int32 is sign-extended to 64 bits before it is written: nine bytes of seven bits
  // and a last 01 for bit 63.
  ulo_proto::AppSensor negative;
  negative.msg_cmd = -1;
  {
    SCOPED_TRACE("negative enum as a ten-byte varint");
    expect_bytes(negative, hex("10 FF FF FF FF FF FF FF FF FF 01"));
  }
  // Keys need a second byte from field 16 on, since 16 << 3 is 128. Here A2 01 is field 20 and F2
  // 01 is field 30.
  ulo_proto::AppSensor keys;
  keys.afe_config.emplace();
  keys.ppg_config.emplace();
  {
    SCOPED_TRACE("two-byte keys");
    expect_bytes(keys, hex("A2 01 00 F2 01 00"));
  }
  ulo_proto::AppToControlBox box;
  // Set first but written last: BA 01 is field 23, and imu_config with key 52 is field 10.
  box.hall_config.emplace();
  box.imu_config.emplace().imu_calibration.emplace();
  {
    SCOPED_TRACE("number order and an empty ImuCalibration kept present");
    expect_bytes(box, hex("52 02 2A 00 BA 01 00"));
  }
}

TEST(EncodeTest, FloatsAndRepeatedMessages) {
  ulo_proto::ImuCalibration cal;
  auto& xyz = cal.acc_correction.emplace();
  xyz.x = 0.0f;
  xyz.y = -0.0f;
  xyz.z = 1.5f;
  // The zeros in x and y are both left out, -0.0 included. What remains is 1D, field 3 as a 32-bit
  // value, and 1.5 in little-endian order.
  auto bytes = encode(cal);
  EXPECT_EQ(bytes, hex("12 05 1D 00 00 C0 3F"));

  ulo_proto::MagCalibration mag;
  mag.mag_local_field.emplace().x = 1.0f;
  mag.mag_hard_iron_correction.emplace();
  // Repeated messages get one key and length each: three times 22 05, with the float at field 2
  // inside.
  for (float v : {1.0f, 2.0f, 3.0f}) mag.mag_soft_iron_correction.emplace_back().y = v;
  expect_bytes(mag, hex("12 05 0D 00 00 80 3F  1A 00  22 05 15 00 00 80 3F  22 05 15 00 00 00 40  22 05 15 00 00 40 40"));

  // NaN is not a default value and is written
  zorel_proto::PidParam nan;
  nan.kd = std::nanf("");
  // One key byte and four value bytes. The bits of the NaN itself are not compared, only that it
  // was written under key 1D, field 3.
  EXPECT_EQ(encode(nan).size(), 5u);
  EXPECT_EQ(encode(nan)[0], 0x1D);
}

TEST(EncodeTest, HandRequest) {
  using namespace zorel_proto;
  UAppToMtr enter;
  enter.ota_operation_request.emplace().cmd_code = static_cast<int32_t>(OtaCmd::OtacmdEnterOta);
  {
    SCOPED_TRACE("enter OTA");
    expect_bytes(enter, hex("0A 02 08 01"));
  }
  // Differs from a request with no member set: the holder is present, so its key and a zero length
  // are written.
  UAppToMtr unused;
  unused.ota_operation_request.emplace();
  {
    SCOPED_TRACE("OTA request at its defaults");
    expect_bytes(unused, hex("0A 00"));
  }
  {
    SCOPED_TRACE("nothing present");
    expect_bytes(UAppToMtr{}, {});
  }
  UAppToMtr hand_info;
  hand_info.hand_info_req.emplace();
  {
    SCOPED_TRACE("GenericReq with req false");
    expect_bytes(hand_info, hex("1A 00"));
  }
  // F0 07 is 0x70 + (7 << 7) = 1008 = 126 * 8, so field 126 as a varint. With the value 01 the
  // nested length is 3.
  UAppToMtr build;
  build.factory_req.emplace().get_build_info = true;
  {
    SCOPED_TRACE("get_build_info");
    expect_bytes(build, hex("22 03 F0 07 01"));
  }
  // The neighbouring key F8 07 is 1016 = 127 * 8, field 127.
  UAppToMtr debug_level;
  debug_level.factory_req.emplace().set_debug_level = 3;
  {
    SCOPED_TRACE("set_debug_level");
    expect_bytes(debug_level, hex("22 03 F8 07 03"));
  }
  UAppToMtr pid;
  pid.set_pid_param_temp.emplace().pid_param.emplace();
  {
    SCOPED_TRACE("PidParam present, all gains 0");
    expect_bytes(pid, hex("2A 02 1A 00"));
  }
  // Encoded without a holder, so there is no outer key or length; kp at 0 leaves no trace.
  PidParam gains;
  gains.kp = 0.0f;
  gains.ki = 1.5f;
  {
    SCOPED_TRACE("only ki");
    expect_bytes(gains, hex("15 00 00 C0 3F"));
  }
  UAppToMtr data;
  // The offset is never set and so is not written; the chunk holds just its data, 12 03 01 02 03,
  // which makes the lengths 5 and then 7.
  auto& chunk = data.ota_operation_request.emplace().firmware_data.emplace();
  chunk.data = {1, 2, 3};
  {
    SCOPED_TRACE("firmware data at offset 0");
    expect_bytes(data, hex("0A 07 12 05 12 03 01 02 03"));
  }
  // Members are set in a different order than they are written. The lengths add up from inside:
  // the packed list takes 10 + 1 = 11 bytes (0B), its holder 13 (0D), and the four entries 4 + 4 +
  // 4 + 15 = 27 (1B).
  UAppToMtr factory;
  auto& req = factory.factory_req.emplace();
  auto& force = req.set_force_control_paras.emplace();
  force.pwm_limit_force_small = {-1, 2};
  // Each emplace_back makes a new element, so this is one element with type 1 and another with
  // finger_id 6, not one with both.
  req.set_pid_param_perm.emplace_back().type = 1;
  req.set_pid_param_perm.emplace_back().finger_id = 6;
  req.set_hand_defs_vars.emplace().battery_profile.emplace();
  {
    SCOPED_TRACE("packed negative list, repeated messages, empty battery profile");
    expect_bytes(factory, hex("22 1B  22 02 2A 00  2A 02 08 01  2A 02 10 06  32 0D 12 0B FF FF FF FF FF FF FF FF FF 01 02"));
  }
}

}  // namespace
}  // namespace dvr::messages
