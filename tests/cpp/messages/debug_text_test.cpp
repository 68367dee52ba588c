// The debug text form: every field in declaration order, Some/None, oneofs, enum names or
// numbers, and the float and string forms.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "messages/debug_text.hpp"
#include "messages/text_format.hpp"
#include "proto_gen/ulo_proto.hpp"
#include "proto_gen/zorel_proto.hpp"

namespace dvr::messages {
namespace {

// Pins the exact text that debug_text writes for generated messages, and the output of the two
// helpers that append floats and quoted strings. Each message check fills a few fields, leaves the
// rest at their defaults and compares the whole text, so a changed field order, enum name or
// default shows up as a mismatch. Objects are often reused between checks, so a later expectation
// can depend on assignments made earlier in the same test.
TEST(DebugTextTest, Messages) {
  using namespace zorel_proto;
  ulo_proto::OtaConfigResp ota;
  ota.state = 1;
  ota.offset = 4096;
  EXPECT_EQ(debug_text(ota), "OtaConfigResp { state: Downloading, offset: 4096 }");
  // Enum fields are stored as plain integers, so a value without a name, even a negative one, is
  // kept and printed as its number.
  ota.state = 9;
  ota.offset = 0;
  EXPECT_EQ(debug_text(ota), "OtaConfigResp { state: 9, offset: 0 }");
  ota.state = -1;
  EXPECT_EQ(debug_text(ota), "OtaConfigResp { state: -1, offset: 0 }");

  EXPECT_EQ(debug_text(GenericReq{}), "GenericReq { req: false }");
  EXPECT_EQ(debug_text(ulo_proto::UsbInfo{}), "UsbInfo { usb_pid: 0, usb_vid: 0 }");

  OtaResetMain reset;
  // A field called type prints as r#type, the Rust spelling for a name that is also a keyword.
  reset.type = 1;
  reset.delay_ms = 100;
  EXPECT_EQ(debug_text(reset), "OtaResetMain { r#type: Link, delay_ms: 100 }");

  FingerFault fault;
  fault.finger_fault_status = {0, 127, 5};
  EXPECT_EQ(debug_text(fault), "FingerFault { finger_fault_status: [Unused, NoFaultDetected, 5] }");
  // The nested FingerFault has its own enum: 0 prints as NoFault here and as Unused above, and 127
  // has a name only in the other one.
  DeprecatedDevInfoFeedback::FingerFault legacy;
  legacy.finger_fault_status = {0, 127};
  EXPECT_EQ(debug_text(legacy), "FingerFault { finger_fault_status: [NoFault, 127] }");

  MtrOtaResp resp;
  resp.cmd_code = 3;
  resp.cmd_status = 5;
  auto& extra = resp.cmd_extra_info.emplace();
  // The case tag decides which member is printed, so it must be set together with the value.
  extra.extra_case = ExtraInfo::ExtraCase::NextOffsetExpected;
  extra.next_offset_expected = 1024;
  EXPECT_EQ(debug_text(resp),
            "MtrOtaResp { cmd_code: OtacmdSendFwData, cmd_status: OkFwDataAccepted, "
            "cmd_extra_info: Some(ExtraInfo { extra: Some(NextOffsetExpected(1024)) }) }");
  // next_offset_expected still holds 1024 here, but the text follows the new tag and shows only
  // the error code.
  extra.extra_case = ExtraInfo::ExtraCase::FirmwareInfoErrcode;
  extra.firmware_info_errcode = 3;
  EXPECT_EQ(debug_text(extra), "ExtraInfo { extra: Some(FirmwareInfoErrcode(FwCrc)) }");
  EXPECT_EQ(debug_text(ExtraInfo{}), "ExtraInfo { extra: None }");

  MtrCmd cmd;
  cmd.ctrl_mode = 1;
  // Only positions is filled; the other repeated fields of the present submessage still appear, as
  // empty brackets.
  cmd.expect_status.emplace().positions = {10, 20, 30, 40, 50, 60};
  cmd.sample_rate = 10;
  EXPECT_EQ(debug_text(cmd),
            "MtrCmd { ctrl_mode: Position, expect_status: Some(FingerStatus { positions: [10, 20, 30, 40, 50, 60], "
            "speeds: [], currents: [], pwms: [] }), sample_rate: Rate10ms, lock_fingers: false }");

  SetPidCmd pid;
  pid.type = 1;
  pid.finger_id = 3;
  auto& gains = pid.pid_param.emplace();
  // ki is left unset and prints as 0.0, because a float keeps its decimal point even when it is
  // whole.
  gains.kp = 1.5f;
  gains.kd = 0.25f;
  EXPECT_EQ(debug_text(pid),
            "SetPidCmd { r#type: Position, finger_id: FingeridIndex, pid_param: Some(PidParam { kp: 1.5, ki: 0.0, "
            "kd: 0.25 }) }");

  // An untouched message still lists every field: absent submessages as None, and the plain
  // integer message_id as 0.
  UMainToAppStd std_msg;
  EXPECT_EQ(debug_text(std_msg),
            "UMainToAppStd { factory_resp: None, emg_data: None, imu_data: None, training_param_resp: None, "
            "mainboard_status: None, mainboard_info: None, hand_config: None, message_id: 0, vibration_config: None }");

  ImuCmd imu;
  // The same number goes into two fields with different enums: 144 has a name for the
  // accelerometer rate but none for the gyro rate, where it stays a number.
  imu.set_acc_sr = 144;
  imu.set_gyro_sr = 144;
  EXPECT_EQ(debug_text(imu), "ImuCmd { set_acc_sr: AccSr3332, set_gyro_sr: 144, subscribe_data: Unused }");

  ModelConfigResp model;
  model.model_info.emplace_back().id = "a";
  // The reference is taken from the last append. Another emplace_back could move the elements and
  // leave it dangling.
  auto& b = model.model_info.emplace_back();
  b.id = "b";
  b.description = "x";
  EXPECT_EQ(debug_text(model),
            "ModelConfigResp { model_command: AddModel, config_resp: Success, model_info: [ModelInfo { id: \"a\", "
            "description: \"\" }, ModelInfo { id: \"b\", description: \"x\" }], model_transfer_resp: None, "
            "model_param: None }");

  DeprecatedDevInfoFeedback feedback;
  feedback.build_info.emplace().build_tag = 2;
  EXPECT_EQ(debug_text(*feedback.build_info),
            "BuildInfo { build_date: \"\", build_time: \"\", build_project: \"\", git_branch: \"\", "
            "git_commit_hash: \"\", build_tag: Release }");
}

TEST(DebugTextTest, KitMessages) {
  using namespace ulo_proto;
  AppSensor s;
  // msg_cmd prints as 5 because it is shown as a plain number, unlike the two enum fields of
  // ppg_config below.
  s.msg_cmd = 5;
  auto& ppg = s.ppg_config.emplace();
  ppg.ppg_mode = 1;
  ppg.ppg_ur = 4;
  EXPECT_EQ(debug_text(s),
            "AppSensor { msg_id: 0, msg_cmd: 5, device_info_cfg: None, ble_conf: None, ota_cfg: None, "
            "imu_config: None, mag_config: None, afe_config: None, acc_config: None, flex_config: None, "
            "ppg_config: Some(PpgConfig { ppg_mode: Raw, ppg_ur: PpgUr25 }) }");

  PortStat ports;
  ports.port_connected_bits = 5;
  // Names are looked up element by element, so the unknown 9 stays a number between the same
  // brackets as the named values.
  ports.box_sensor_list = {1, 3, 9};
  EXPECT_EQ(debug_text(ports), "PortStat { port_connected_bits: 5, box_sensor_list: [SensImu, SensHall, 9] }");

  PpgInfo info;
  info.chip = 7;
  EXPECT_EQ(debug_text(info), "PpgInfo { dev_err: ErrNone, chip: 7, version: \"\" }");
  // Zero has a name in this enum, so a default chip prints as PpgMax32664 and not as 0.
  info.chip = 0;
  EXPECT_EQ(debug_text(info), "PpgInfo { dev_err: ErrNone, chip: PpgMax32664, version: \"\" }");

  AfeData afe;
  afe.seq_num = 3;
  // Repeated bytes print as lists of decimal numbers inside a list, not as quoted strings.
  afe.channel_adc_value = {{1, 2}, {255}};
  EXPECT_EQ(debug_text(afe), "AfeData { seq_num: 3, lead_off_bits: 0, channel_adc_value: [[1, 2], [255]] }");

  EXPECT_EQ(debug_text(MagData{}), "MagData { seq_num: 0, mag_raw_data: [], mag_correction_data: [] }");
  EXPECT_EQ(debug_text(PpgData{}), "PpgData { seq_num: 0, report_rate: PpgInvalid, mode: Invalid, report: None, "
                                   "seg_finished: false }");

  MagConfResp mag;
  // A float is printed with the fewest digits that identify it, in exponent form when it is this
  // small.
  mag.mag_coefficient = 0.00001f;
  EXPECT_EQ(debug_text(mag), "MagConfResp { resp_err: ConfigErrSuccess, config: None, mag_coefficient: 1e-5 }");

  ImuData imu;
  imu.eular_raw_data = {1.0f, -0.25f};
  imu.port = 7;
  EXPECT_EQ(debug_text(imu), "ImuData { seq_num: 0, acc_raw_data: [], gyro_raw_data: [], eular_raw_data: [1.0, -0.25], "
                             "port: 7, acc_correction_data: [], gyro_correction_data: [] }");

  MagCalibration cal;
  cal.mag_soft_iron_correction.emplace_back().x = 1.0f;
  EXPECT_EQ(debug_text(cal), "MagCalibration { mag_local_field: None, mag_hard_iron_correction: None, "
                             "mag_soft_iron_correction: [Xyz { x: 1.0, y: 0.0, z: 0.0 }] }");

  HallConfig hall;
  hall.hall_sr = 2;
  // Formatting through fmt gives the same one-line text as debug_text, and the # flag selects the
  // indented form.
  EXPECT_EQ(fmt::format("{}", hall), "HallConfig { hall_sr: SamplingRate25, port: PortNone }");
  EXPECT_EQ(fmt::format("{:#}", hall), "HallConfig {\n    hall_sr: SamplingRate25,\n    port: PortNone,\n}");
}

TEST(DebugTextTest, AlternateForm) {
  zorel_proto::MtrCmd cmd;
  // One element is enough to show the nesting: Some, the message and the list each add four
  // spaces, every item ends with a comma, and empty lists stay on one line as [].
  cmd.expect_status.emplace().positions = {1};
  EXPECT_EQ(debug_text(cmd, true),
            "MtrCmd {\n"
            "    ctrl_mode: Unused,\n"
            "    expect_status: Some(\n"
            "        FingerStatus {\n"
            "            positions: [\n"
            "                1,\n"
            "            ],\n"
            "            speeds: [],\n"
            "            currents: [],\n"
            "            pwms: [],\n"
            "        },\n"
            "    ),\n"
            "    sample_rate: RateUnused,\n"
            "    lock_fingers: false,\n"
            "}");
}

TEST(DebugTextTest, FloatForms) {
  struct Case {
    float value;
    std::string_view text;
  };
  // The rows sit on both sides of the switch to exponent form: 0.0001 is written out but 0.00005
  // becomes 5e-5, and 9.999999e15 is written out but 1e16 is not. Negative zero keeps its sign,
  // and NaN and the infinities have no decimal point.
  const Case cases[] = {
      {0.0f, "0.0"},       {-0.0f, "-0.0"},       {1.0f, "1.0"},         {100.0f, "100.0"},
      {1.5f, "1.5"},       {-2.0f, "-2.0"},       {0.25f, "0.25"},       {3.7f, "3.7"},
      {0.1f, "0.1"},       {0.0001f, "0.0001"},   {0.00005f, "5e-5"},    {1e-5f, "1e-5"},
      {2.5e-7f, "2.5e-7"}, {1e16f, "1e16"},       {1.2e16f, "1.2e16"},   {9.999999e15f, "9999999000000000.0"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    // The helper appends to the string it is given, so each row starts with an empty one.
    append_debug_float(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(DebugTextTest, StringEscapes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"line\nquote\"", R"("line\nquote\"")"},
      {"tab\tcr\rnul", "\"tab\\tcr\\rnul\""},
      {std::string_view("\0", 1), R"("\0")"},
      {"back\\slash 'single'", R"("back\\slash 'single'")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                 // é is printable
      {"e\xcc\x81", R"("e\u{301}")"},                     // combining acute accent
      {"\xe2\x80\x8b|\xc2\xa0|\xe2\x80\xa8", R"("\u{200b}|\u{a0}|\u{2028}")"},  // format, separators
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},       // an emoji stays
      // Not UTF-8: each ill-formed sequence is one U+FFFD (EF BF BD), so the text stays UTF-8.
      {"\xc0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                          // overlong NUL
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // past U+10FFFF
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},              // a surrogate
      {"a\xe2\x82z\xff", "\"a\xef\xbf\xbdz\xef\xbf\xbd\""},                     // cut sequence, stray byte
      {"\xf0\x9f\x98", "\"\xef\xbf\xbd\""},                                 // cut at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    append_debug_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace dvr::messages
