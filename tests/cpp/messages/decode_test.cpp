// The decoder: error texts and their (message, field) context, skipping, merging, packing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "messages/bytes.hpp"
#include "messages/decode.hpp"
#include "proto_gen/ulo_proto.hpp"
#include "proto_gen/zorel_proto.hpp"

namespace dvr::messages {
namespace {

using test::hex;
using Stack = std::vector<std::pair<std::string_view, std::string_view>>;

// Gives each message type the same plain function signature, so rows for different types can share
// the function pointer in ErrorCase. The decoded message is local and dropped; only success or the
// error comes out.
template <class T>
std::expected<void, DecodeError> try_decode(std::span<const uint8_t> b) {
  T m;
  return decode_into(T::descriptor(), &m, b);
}

// Builds long payloads from a short hex unit, used for the group nesting cases: "9B 06" with n 101
// gives 202 bytes that open 101 groups. An n of 0 gives an empty vector.
std::vector<uint8_t> repeat(std::string_view unit, int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) out = test::concat(out, hex(unit));
  return out;
}

// One malformed payload with the exact error it has to produce. The row owns its bytes, so the
// span handed to the decode function stays valid for the whole call.
struct ErrorCase {
  const char* what;
  // Takes an instantiation of try_decode, which fixes the message type that the payload is read
  // as.
  std::expected<void, DecodeError> (*decode)(std::span<const uint8_t>);
  std::vector<uint8_t> payload;
  std::string description;
  // Pairs of message and field name, the innermost holder first. It is empty when decoding fails
  // before a declared field is known, as with a bad key at the top level or an error while
  // skipping a foreign field.
  Stack stack;
};

// Field keys are varints of (number << 3) | wire type. A2 01 is 0x22 + (1 << 7) = 162 = 20 * 8 +
// 2, so field 20, length-delimited; 0E is 14 = 1 * 8 + 6, so wire type 6.
TEST(DecodeTest, ErrorsCarryDescriptionAndContextInnermostFirst) {
  // Two pairs of rows are easy to confuse. A2 01 03 08 01 announces 3 nested bytes where 2 are
  // left, so the buffer underflows. A2 01 01 08 01 announces 1 byte, the nested key 08 uses it up
  // and its value lies beyond the nested end, so the delimited length is exceeded. For varints,
  // the tenth byte has room for bit 63 only, which is why 02 there is rejected.
  const std::vector<ErrorCase> cases = {
      {"seq_num of afe_data as LengthDelimited", try_decode<ulo_proto::SensorApp>, hex("A2 01 02 0A 00"),
       "invalid wire type: LengthDelimited (expected Varint)", {{"AfeData", "seq_num"}, {"SensorApp", "afe_data"}}},
      {"imu_sr three levels down", try_decode<ulo_proto::SensorApp>, hex("5A 04 1A 02 12 00"),
       "invalid wire type: LengthDelimited (expected Varint)",
       {{"ImuConfig", "imu_sr"}, {"ImuConfResp", "config"}, {"SensorApp", "imu_resp"}}},
      {"key cut after its first byte", try_decode<zorel_proto::UMtrToApp>, {136}, "invalid varint", {}},
      {"ota_resp as a varint", try_decode<zorel_proto::UMtrToApp>, hex("08 01"),
       "invalid wire type: Varint (expected LengthDelimited)", {{"UMtrToApp", "ota_resp"}}},
      {"ota_operation_request as a varint", try_decode<zorel_proto::UAppToMtr>, hex("08 01"),
       "invalid wire type: Varint (expected LengthDelimited)", {{"UAppToMtr", "ota_operation_request"}}},
      {"cmd_status as LengthDelimited", try_decode<zorel_proto::UMtrToApp>, hex("0A 02 12 00"),
       "invalid wire type: LengthDelimited (expected Varint)", {{"MtrOtaResp", "cmd_status"}, {"UMtrToApp", "ota_resp"}}},
      {"oneof member as LengthDelimited", try_decode<zorel_proto::UMtrToApp>, hex("0A 04 1A 02 0A 00"),
       "invalid wire type: LengthDelimited (expected Varint)",
       {{"ExtraInfo", "extra"}, {"MtrOtaResp", "cmd_extra_info"}, {"UMtrToApp", "ota_resp"}}},
      {"packed floats of 6 bytes inside a longer AccData", try_decode<ulo_proto::SensorApp>,
       hex("7A 0A 32 06 00 00 80 3F 00 00 08 01"), "delimited length exceeded",
       {{"AccData", "acc_correction_data"}, {"SensorApp", "acc_data"}}},
      {"model not UTF-8", try_decode<ulo_proto::SensorApp>, hex("12 03 12 01 FF"),
       "invalid string value: data is not UTF-8 encoded", {{"DeviceInfo", "model"}, {"SensorApp", "device_info"}}},
      {"surrogate encoded in UTF-8", try_decode<ulo_proto::SensorApp>, hex("12 05 12 03 ED A0 80"),
       "invalid string value: data is not UTF-8 encoded", {{"DeviceInfo", "model"}, {"SensorApp", "device_info"}}},
      {"key of 2^32", try_decode<ulo_proto::SensorApp>, hex("80 80 80 80 10"), "invalid key value: 4294967296", {}},
      {"wire type 6", try_decode<ulo_proto::SensorApp>, hex("0E"), "invalid wire type value: 6", {}},
      {"wire type 7 of a foreign field", try_decode<ulo_proto::SensorApp>, hex("9F 06"), "invalid wire type value: 7", {}},
      {"tag 0", try_decode<ulo_proto::SensorApp>, hex("05"), "invalid tag value: 0", {}},
      {"key error inside a nested message names only the holder", try_decode<ulo_proto::SensorApp>, hex("A2 01 01 0E"),
       "invalid wire type value: 6", {{"SensorApp", "afe_data"}}},
      {"foreign 8-byte value cut short", try_decode<ulo_proto::SensorApp>, hex("99 06 01 02 03 04 05"),
       "buffer underflow", {}},
      {"foreign end group", try_decode<ulo_proto::SensorApp>, hex("9C 06"), "unexpected end group tag", {}},
      {"group closed by another tag", try_decode<ulo_proto::SensorApp>, hex("9B 06 08 01 94 06"),
       "unexpected end group tag", {}},
      {"101 nested groups", try_decode<ulo_proto::SensorApp>, repeat("9B 06", 101), "recursion limit reached", {}},
      {"nested length one past the payload", try_decode<ulo_proto::SensorApp>, hex("A2 01 03 08 01"),
       "buffer underflow", {{"SensorApp", "afe_data"}}},
      {"payload ends inside a length-delimited value", try_decode<zorel_proto::UMtrToApp>, hex("12 05 08"),
       "buffer underflow", {{"UMtrToApp", "sys_log"}}},
      {"float cut short", try_decode<zorel_proto::UMtrToMain>, hex("22 03 0D 00 00"), "buffer underflow",
       {{"BatVoltResp", "bat_volt"}, {"UMtrToMain", "bat_volt_resp"}}},
      {"SetPidCmd.type as a 32-bit value", try_decode<zorel_proto::UAppToMtr>, hex("2A 05 0D 00 00 00 00"),
       "invalid wire type: ThirtyTwoBit (expected Varint)", {{"SetPidCmd", "r#type"}, {"UAppToMtr", "set_pid_param_temp"}}},
      {"single float element with the varint wire type", try_decode<ulo_proto::ImuData>, hex("38 01"),
       "invalid wire type: Varint (expected ThirtyTwoBit)", {{"ImuData", "eular_raw_data"}}},
      {"varint of eleven bytes", try_decode<ulo_proto::SensorApp>, hex("08 FF FF FF FF FF FF FF FF FF FF 01"),
       "invalid varint", {{"SensorApp", "msg_id"}}},
      {"tenth varint byte above 1", try_decode<ulo_proto::SensorApp>, hex("08 FF FF FF FF FF FF FF FF FF 02"),
       "invalid varint", {{"SensorApp", "msg_id"}}},
      {"field value runs past the nested end", try_decode<ulo_proto::SensorApp>, hex("A2 01 01 08 01"),
       "delimited length exceeded", {{"SensorApp", "afe_data"}}},
      {"end group for a declared field", try_decode<ulo_proto::SensorApp>, hex("0C"),
       "invalid wire type: EndGroup (expected Varint)", {{"SensorApp", "msg_id"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.decode(c.payload);
    // Has to be an ASSERT, since reading error() from a result that holds a value is undefined. A
    // failure here ends the whole test, so later rows do not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().description, c.description);
    // Compares names, order and depth at once; a level that forgets to add its holder, or adds it
    // twice, fails here even with the right description.
    EXPECT_EQ(r.error().stack, c.stack);
  }
}

// Skipping has to consume exactly the bytes of each foreign value. The final 08 07 shows this: if
// any skip stopped one byte early or late, msg_id would not come out as 7.
TEST(DecodeTest, ForeignFieldsAreSkipped) {
  // field 4 (a gap), field 99 as varint, 8 bytes, length-delimited, 4 bytes and a whole group,
  // then msg_id 7
  auto payload = hex(
      "20 05  98 06 96 01  99 06 01 02 03 04 05 06 07 08  9A 06 02 AA BB  9D 06 01 02 03 04"
      "  9B 06 08 01 9B 06 9C 06 9C 06  08 07");
  auto m = decode<ulo_proto::SensorApp>(payload);
  ASSERT_TRUE(m.has_value()) << m.error().description;
  // Comparing against a default message with just msg_id set also shows that no skipped value
  // leaked into another member.
  ulo_proto::SensorApp expected;
  expected.msg_id = 7;
  EXPECT_EQ(*m, expected);

  // 100 nested groups still fit the budget of the top-level fields.
  auto deep = test::concat(repeat("9B 06", 100), repeat("9C 06", 100));
  // Together with the row of 101 groups in the error table this pins the limit from both sides:
  // 100 levels pass and the next one fails.
  EXPECT_TRUE(decode<ulo_proto::SensorApp>(deep).has_value());

  // A payload holding only undeclared numbers decodes to the default message.
  auto only_foreign = decode<zorel_proto::UMtrToMain>(hex("30 01 3A 00 48 05"));
  // The keys 30, 3A and 48 are fields 6, 7 and 9, as varint, empty length-delimited value and
  // varint.
  ASSERT_TRUE(only_foreign.has_value());
  EXPECT_EQ(*only_foreign, zorel_proto::UMtrToMain{});
  // Key 18 is field 3, and its varint 7F is 127. Only that member is compared; the field 1 entry
  // ahead of it must merely not disturb the reading.
  auto hand_config = decode<zorel_proto::HandConfig>(hex("08 01 18 7F"));
  ASSERT_TRUE(hand_config.has_value());
  EXPECT_EQ(hand_config->gesture_to_locked, 127);
}

// Zero bytes are a valid message. The test separates an absent nested message, whose optional
// stays empty, from one that arrived with length 0, whose optional is filled with defaults.
TEST(DecodeTest, EmptyPayloadsAndEmptyNestedMessages) {
  auto s = decode<ulo_proto::SensorApp>({});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, ulo_proto::SensorApp{});
  EXPECT_FALSE(s->afe_data.has_value());

  // A2 01 00 is field 20 with length 0: presence is carried by the key alone, without any content.
  auto cfg = decode<ulo_proto::AppSensor>(hex("A2 01 00"));
  ASSERT_TRUE(cfg.has_value());
  ASSERT_TRUE(cfg->afe_config.has_value());
  EXPECT_EQ(cfg->afe_config->sample_rate, 0);
  EXPECT_EQ(cfg->afe_config->channel_bits, 0u);
}

TEST(DecodeTest, RepeatedOccurrencesReplaceScalarsAndMergeMessages) {
  // msg_id twice; imu_config twice with imu_calibration first holding acc_correction, then
  // gyro_correction
  auto m = decode<ulo_proto::AppSensor>(hex("08 01 08 02  52 04 2A 02 12 00  52 06 08 03 2A 02 1A 00"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->msg_id, 2u);
  ASSERT_TRUE(m->imu_config && m->imu_config->imu_calibration);
  EXPECT_EQ(m->imu_config->imu_mode, 3);
  EXPECT_TRUE(m->imu_config->imu_calibration->acc_correction.has_value());
  EXPECT_TRUE(m->imu_config->imu_calibration->gyro_correction.has_value());

  // imu_data (10) and imu_data2 (17) stay apart
  auto s = decode<ulo_proto::SensorApp>(hex("52 02 08 01  8A 01 02 08 02"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->imu_data->seq_num, 1u);
  EXPECT_EQ(s->imu_data2->seq_num, 2u);

  // PpgData.report twice: the lists of the one PpgReport are concatenated in arrival order
  auto p = decode<ulo_proto::PpgData>(hex("22 06 0A 02 08 01 0A 00  22 06 0A 02 08 03 12 00"));
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->report->raw.size(), 3u);
  EXPECT_EQ(p->report->raw[0].green1, 1);
  EXPECT_EQ(p->report->raw[1].green1, 0);
  EXPECT_EQ(p->report->raw[2].green1, 3);
  EXPECT_EQ(p->report->algo.size(), 1u);

  // channel_adc_value occurrences are byte blocks, never packed numbers
  auto a = decode<ulo_proto::AfeData>(hex("22 02 01 02 22 01 FF 22 00"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->channel_adc_value, (BytesList{{1, 2}, {255}, {}}));

  // A list is sized by the run of elements ahead of it; what it holds does not depend on
  // that: runs split by other fields, a key in a padded form (A2 00), a run that ends with
  // its message while the same key byte follows outside it (field 4 is foreign to
  // SensorApp), a key that ends past its message, and a run whose last element is cut short.
  auto split = decode<ulo_proto::AfeData>(hex("22 01 01 08 07 22 01 02 22 01 03 10 05 A2 00 01 04 22 00"));
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->channel_adc_value, (BytesList{{1}, {2}, {3}, {4}, {}}));
  EXPECT_EQ(split->seq_num, 7u);
  EXPECT_EQ(split->lead_off_bits, 5u);
  // Length 6 covers exactly the two elements 01 and 02. The following 22 01 09 lies outside
  // AfeData, so 9 must not end up in its list.
  auto nested = decode<ulo_proto::SensorApp>(hex("A2 01 06 22 01 01 22 01 02  22 01 09"));
  ASSERT_TRUE(nested.has_value() && nested->afe_data);
  EXPECT_EQ(nested->afe_data->channel_adc_value, (BytesList{{1}, {2}}));
  // The nested length 1 covers just the first byte of the key A2 00. Its second byte is present in
  // the payload but belongs to the outer message, so this is a length error and not an underflow.
  auto past = decode<ulo_proto::SensorApp>(hex("A2 01 01 A2 00 01 05"));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().description, "delimited length exceeded");
  // The last element announces 5 bytes and 1 is left. Looking ahead over the run must neither hide
  // this error nor read past the payload.
  auto cut = decode<ulo_proto::AfeData>(hex("22 01 01 22 01 02 22 05 03"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().description, "buffer underflow");
}

// Decoders have to accept both encodings of a repeated number, even mixed within one message, and
// append in arrival order.
TEST(DecodeTest, PackedAndSingleElementsMix) {
  // eular_raw_data: a packed run of 1.0 and 2.0, then a single 32-bit 3.0
  auto m = decode<ulo_proto::ImuData>(hex("3A 08 00 00 80 3F 00 00 00 40  3D 00 00 40 40"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->eular_raw_data, (std::vector<float>{1.0f, 2.0f, 3.0f}));

  // finger faults as single varints and as a packed run give the same list, 9 included
  auto single = decode<zorel_proto::FingerFault>(hex("08 00 08 7F 08 09"));
  auto packed = decode<zorel_proto::FingerFault>(hex("0A 03 00 7F 09"));
  ASSERT_TRUE(single && packed);
  EXPECT_EQ(single->finger_fault_status, (std::vector<int32_t>{0, 127, 9}));
  EXPECT_EQ(packed->finger_fault_status, single->finger_fault_status);

  // 32 02 00 03 is field 6 as a packed run of 0 and 3; 30 02 is the same field as a single varint.
  auto movement = decode<zorel_proto::MtrMovementResp>(hex("32 02 00 03 30 02"));
  ASSERT_TRUE(movement.has_value());
  EXPECT_EQ(movement->motor_movement, (std::vector<int32_t>{0, 3, 2}));
}

// Each value is chosen so that a conversion of the wrong width or sign changes the result.
TEST(DecodeTest, NumbersKeepTheirWidthAndSign) {
  // no_load_m_a_min -1 as a ten-byte varint
  auto g = decode<zorel_proto::MotorGearsDef>(hex("28 FF FF FF FF FF FF FF FF FF 01"));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->no_load_m_a_min, -1);

  // uint32 keeps the low 32 bits; bool is true for any non-zero varint; uint64 keeps 64 bits
  auto s = decode<zorel_proto::SysLog>(hex("08 81 80 80 80 10"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->time_stamp, 1u);
  // 80 02 is 256, whose low byte is 0. Cutting the varint to one byte before testing it would give
  // false.
  auto r = decode<zorel_proto::GenericReq>(hex("08 80 02"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->req);
  // The last byte adds 32 << 28 = 2^33, which would become 0 in a 32-bit member.
  auto b = decode<zorel_proto::BuildInfo>(hex("08 80 80 80 80 20"));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->timestamp, 1ull << 33);

  // an undefined enum number survives
  auto c = decode<ulo_proto::AppSensor>(hex("10 05"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->msg_cmd, 5);
}

// Both orders are tried, since a decoder that preferred one member by its field number would pass
// one of them by chance.
TEST(DecodeTest, OneofKeepsTheLastMemberOnly) {
  using zorel_proto::ExtraInfo;
  // 10 01 sets the error code, then 08 80 04 sets the offset to 4 << 7 = 512.
  auto errcode_then_offset = decode<ExtraInfo>(hex("10 01 08 80 04"));
  ASSERT_TRUE(errcode_then_offset.has_value());
  EXPECT_EQ(errcode_then_offset->extra_case, ExtraInfo::ExtraCase::NextOffsetExpected);
  EXPECT_EQ(errcode_then_offset->next_offset_expected, 512u);
  // Switching members also resets the one that lost, so no stale value stays behind next to
  // extra_case.
  EXPECT_EQ(errcode_then_offset->firmware_info_errcode, 0);

  auto offset_then_errcode = decode<ExtraInfo>(hex("08 80 04 10 01"));
  ASSERT_TRUE(offset_then_errcode.has_value());
  EXPECT_EQ(offset_then_errcode->extra_case, ExtraInfo::ExtraCase::FirmwareInfoErrcode);
  EXPECT_EQ(offset_then_errcode->firmware_info_errcode, 1);
  EXPECT_EQ(offset_then_errcode->next_offset_expected, 0u);

  // Field 3 is foreign to ExtraInfo and must not select a member.
  auto none = decode<ExtraInfo>(hex("18 05"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->extra_case, ExtraInfo::ExtraCase::None);

  // the motor board's answer of the firmware update
  auto resp = decode<zorel_proto::UMtrToApp>(hex("0A 06 08 03 10 05 1A 00"));
  ASSERT_TRUE(resp.has_value());
  ASSERT_TRUE(resp->ota_resp.has_value());
  EXPECT_EQ(resp->ota_resp->cmd_code, 3);
  EXPECT_EQ(resp->ota_resp->cmd_status, 5);
  ASSERT_TRUE(resp->ota_resp->cmd_extra_info.has_value());
  EXPECT_EQ(resp->ota_resp->cmd_extra_info->extra_case, ExtraInfo::ExtraCase::None);
}

}  // namespace
}  // namespace dvr::messages
