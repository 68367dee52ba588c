// The JSON form: member order and names, defaults left out, value forms, enum failures.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <limits>

#include "messages/json.hpp"
#include "messages/text_format.hpp"
#include "proto_gen/ulo_proto.hpp"
#include "proto_gen/zorel_proto.hpp"

namespace dvr::messages {
namespace {

// Compares the whole text, so member order, spelling and absence of spaces all count. The error
// message is streamed only when the ASSERT fails, which is when error() may be read.
template <class T>
void expect_json(const T& msg, std::string_view expected) {
  auto r = to_json(msg);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, expected);
}

// Expects conversion to fail as a whole. Line and column are 0 because the error comes from
// writing a value, not from a position in a text.
template <class T>
void expect_invalid(const T& msg, std::string_view text) {
  auto r = to_json(msg);
  ASSERT_FALSE(r.has_value()) << *r;
  EXPECT_EQ(r.error().message, text);
  EXPECT_EQ(r.error().line, 0u);
  EXPECT_EQ(r.error().column, 0u);
}

// Scalars at their default are left out, enums appear under their proto names, and a number
// without a name makes the entire conversion fail.
TEST(JsonTest, KitMessages) {
  ulo_proto::SensorApp s;
  s.msg_id = 5;
  auto& resp = s.imu_resp.emplace();
  resp.port = 2;
  resp.acc_coefficient = 0.5f;
  expect_json(s, R"({"msgId":5,"imuResp":{"port":"PORT_B","accCoefficient":0.5}})");

  expect_json(ulo_proto::AppDongle{}, "{}");
  ulo_proto::AppDongle bad;
  bad.msg_type = 9;
  expect_invalid(bad, "Invalid variant 9");

  ulo_proto::DeviceInfo info;
  info.sensor_type = 7;
  info.model = "m";
  info.sn = "s";
  info.hw_version = "h";
  info.fw_version = "f";
  info.build_time = "b";
  info.commit_hash = "c";
  info.sensor_features = 8;
  expect_json(info, R"({"sensorType":"SENSOR_ARM_8CH","model":"m","sn":"s","hwVersion":"h","fwVersion":"f",)"
                    R"("buildTime":"b","commitHash":"c","sensorFeatures":8})");

  ulo_proto::DeviceSetupInfo setup;
  setup.model = "x";
  // Bytes become padded base64: the single byte 1 gives AQ==. The present but empty usb_info is
  // kept as {}.
  setup.mac_address = {1};
  setup.usb_info.emplace();
  expect_json(setup, R"({"model":"x","macAddress":"AQ==","usbInfo":{}})");

  ulo_proto::PortStat ports;
  // A 0 inside a list is written, unlike a scalar enum at 0, because leaving it out would shift
  // the other elements. One undefined element is enough to fail the message.
  ports.box_sensor_list = {0, 4};
  expect_json(ports, R"({"boxSensorList":["SENS_NONE","SENS_FLEX"]})");
  ports.box_sensor_list = {0, 9};
  expect_invalid(ports, "Invalid variant 9");

  ulo_proto::AfeData afe;
  // Each block is encoded on its own. 255 gives /w==, which shows the standard base64 alphabet
  // with the slash.
  afe.channel_adc_value = {{1, 2}, {255}};
  expect_json(afe, R"({"channelAdcValue":["AQI=","/w=="]})");

  ulo_proto::PpgInfo ppg;
  expect_json(ppg, "{}");  // chip 0 is left out
  ppg.chip = 1;
  expect_json(ppg, R"({"chip":"PPG_GH3011"})");
  ppg.chip = 7;
  expect_invalid(ppg, "Invalid variant 7");

  ulo_proto::ImuConfig imu;
  imu.imu_mode = -1;
  expect_invalid(imu, "Invalid variant -1");

  ulo_proto::AppSensor cmd;
  cmd.msg_cmd = 5;  // the gap in SensorCmd
  expect_invalid(cmd, "Invalid variant 5");
  // msg_cmd is made valid first, so the reported 3 can come only from the nested pair_cmd.
  cmd.msg_cmd = 7;
  cmd.ble_conf.emplace().pair_cmd = 3;
  expect_invalid(cmd, "Invalid variant 3");

  ulo_proto::AlgoData algo;
  algo.hr_conf = 1;
  algo.spo2_lsq_flag = true;
  algo.scd_state = 3;
  expect_json(algo, R"({"hrConf":1,"spo2LsqFlag":true,"scdState":"SCD_STATE_ON_SKIN"})");

  ulo_proto::RawData raw;
  // Minus one digit is enough to show that the member is signed; 32-bit integers are written as
  // JSON numbers.
  raw.green1 = -3;
  expect_json(raw, R"({"green1":-3})");
}

// Covers what the kit messages do not: a oneof, 64-bit integers, and field names whose camel case
// form is irregular.
TEST(JsonTest, HandMessages) {
  using namespace zorel_proto;
  UAppToMtr enter;
  enter.ota_operation_request.emplace().cmd_code = 1;
  expect_json(enter, R"({"otaOperationRequest":{"cmdCode":"OTACMD_ENTER_OTA"}})");
  UAppToMtr hand_info;
  hand_info.hand_info_req.emplace();
  expect_json(hand_info, R"({"handInfoReq":{}})");

  UMtrToApp resp;
  auto& ota = resp.ota_resp.emplace();
  ota.cmd_code = 3;
  ota.cmd_status = 5;
  ota.cmd_extra_info.emplace();
  expect_json(resp, R"({"otaResp":{"cmdCode":"OTACMD_SEND_FW_DATA","cmdStatus":"OK_FW_DATA_ACCEPTED","cmdExtraInfo":{}}})");
  // The failure sits one level down, yet the text names just the number and not the field.
  ota.cmd_status = 200;
  expect_invalid(resp, "Invalid variant 200");

  // a set oneof member is written even at 0
  ExtraInfo extra;
  extra.extra_case = ExtraInfo::ExtraCase::NextOffsetExpected;
  expect_json(extra, R"({"nextOffsetExpected":0})");
  extra.extra_case = ExtraInfo::ExtraCase::FirmwareInfoErrcode;
  expect_json(extra, R"({"firmwareInfoErrcode":"UNUSED"})");
  // As the selected oneof member this value is checked against its enum like any other.
  extra.firmware_info_errcode = 5;
  expect_invalid(extra, "Invalid variant 5");

  ButtonEvent button;
  button.press_status = 1;
  expect_json(button, R"({"pressStatus":"PRESSING"})");

  FingerStatus status;
  // Three bytes fill a base64 group exactly, so AQID has no padding.
  status.positions = {1, 2, 3};
  expect_json(status, R"({"positions":"AQID"})");
  expect_json(FingerStatus{}, "{}");

  MtrMovementResp movement;
  movement.motor_movement = {0, 3};
  expect_json(movement, R"({"motorMovement":["IDLE","STALL"]})");
  movement.motor_movement = {0, 3, 7};
  expect_invalid(movement, "Invalid variant 7");

  BuildInfo build;
  // A 64-bit integer is written as a string, since many JSON readers hold numbers as doubles,
  // which are exact only up to 2^53.
  build.timestamp = 42;
  expect_json(build, R"({"timestamp":"42"})");

  UMainToAppStd std_msg;
  // message_id is set first but written last: the order follows the message description, not the
  // assignments.
  std_msg.message_id = 7;
  std_msg.hand_config.emplace().gesture_to_locked = -1;
  expect_json(std_msg, R"({"handConfig":{"gestureToLocked":-1},"messageId":7})");

  TrainingParamStd training;
  // An underscore is dropped and a following letter raised; a digit stays as it is, so
  // class_3_coef_ch2 becomes class3CoefCh2.
  training.lr_param.emplace().class_3_coef_ch2 = 0.5f;
  expect_json(training, R"({"lrParam":{"class3CoefCh2":0.5}})");

  MainStatus main_status;
  main_status.mode_config_resp.emplace();
  expect_json(main_status, R"({"modeConfigResp":{}})");

  MotorGearsDef gears;
  // Single letters between underscores are raised one by one: no_load_m_a_min becomes noLoadMAMin.
  gears.no_load_m_a_min = -2;
  gears.mtr_heat_bal_cur_m_a2 = 3;
  gears.motor_stall_cur_vs_pwms = {1, 2};
  expect_json(gears, R"({"noLoadMAMin":-2,"mtrHeatBalCurMA2":3,"motorStallCurVsPwms":[1,2]})");

  MtrCmd cmd;
  cmd.sample_rate = 16382;
  expect_json(cmd, R"({"sampleRate":"UPON_EVENT"})");
  // 3 lies in a gap between the defined rates 2 and 5, so being below the highest number does not
  // make it valid.
  cmd.sample_rate = 3;
  expect_invalid(cmd, "Invalid variant 3");

  ImuCmd imu;
  imu.set_acc_sr = 1;
  expect_invalid(imu, "Invalid variant 1");

  TransferResp transfer;
  // The same message holds a plain integer, where -1 is fine, and an enum whose one defined number
  // is 0, so 1 is refused.
  transfer.expected_offset = -1;
  expect_json(transfer, R"({"expectedOffset":-1})");
  transfer.error_code = 1;
  expect_invalid(transfer, "Invalid variant 1");

  ModelConfigResp model;
  model.model_info.emplace_back().id = "a";
  model.model_info.emplace_back().description = "x";
  expect_json(model, R"({"modelInfo":[{"id":"a"},{"description":"x"}]})");

  GestureConfigResp gestures;
  gestures.gestures.emplace_back().gesture = {1, 2};
  expect_json(gestures, R"({"gestures":[{"gesture":[1,2]}]})");

  OtaResetMain reset;
  reset.type = 1;
  reset.delay_ms = 100;
  expect_json(reset, R"({"type":"LINK","delayMs":100})");
}

TEST(JsonTest, FloatForms) {
  struct Case {
    float value;
    std::string_view text;
  };
  // Whole numbers keep a ".0". The plain form reaches from 0.000001 to 1e12 in these rows, and
  // 1e-7 and 1e13 already use an exponent, without a plus sign or padding zeros. NaN and both
  // infinities have no JSON number and become null.
  const Case cases[] = {
      {1.0f, "1.0"},         {1500.0f, "1500.0"},     {12.5f, "12.5"},     {0.5f, "0.5"},
      {0.1f, "0.1"},         {3.7f, "3.7"},           {0.000001f, "0.000001"}, {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},   {2e-8f, "2e-8"},         {1e12f, "1000000000000.0"}, {1e13f, "1e13"},
      {1e14f, "1e14"},       {-2.25f, "-2.25"},       {0.0f, "0.0"},       {-0.0f, "-0.0"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    append_json_float(out, c.value);
    EXPECT_EQ(out, c.text);
  }

  ulo_proto::Xyz xyz;  // one value after another: each text stands on its own
  xyz.x = 1.5f;
  xyz.y = 1500.0f;
  xyz.z = 0.1f;
  expect_json(xyz, R"({"x":1.5,"y":1500.0,"z":0.1})");

  zorel_proto::BatVoltResp volt;
  // Negative zero equals the default and is left out as a member, although append_json_float on
  // its own writes -0.0. NaN equals nothing, so it is kept and shows as null.
  volt.bat_volt = -0.0f;
  expect_json(volt, "{}");
  volt.bat_volt = std::nanf("");
  expect_json(volt, R"({"batVolt":null})");

  ulo_proto::ImuData imu;
  // List elements are written whatever their value, so the zero stays and infinity holds its place
  // as null.
  imu.eular_raw_data = {0.0f, std::numeric_limits<float>::infinity(), 1.0f};
  expect_json(imu, R"({"eularRawData":[0.0,null,1.0]})");
}

// Random bit patterns: the text reads back as the same float and has as many significant
// digits as the shortest form the standard library finds.
TEST(JsonTest, FloatTextIsShortestAndReadsBack) {
  // The fixed seed gives the same patterns on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Counts digits without regard to the notation: the exponent is cut off, then leading and
  // trailing zeros are ignored. 1500.0 gives the digits 15000, of which 15 count, so 2; 1.5e3
  // gives 2 as well.
  auto significant_digits = [](std::string_view t) {
    std::string digits;
    for (char c : t.substr(0, t.find('e'))) if (c >= '0' && c <= '9') digits += c;
    size_t first = digits.find_first_not_of('0');
    // Only zeros were found. Zero counts as one digit in both notations.
    if (first == std::string::npos) return size_t{1};
    size_t last = digits.find_last_not_of('0');
    return last - first + 1;
  };
  for (int i = 0; i < 200000; ++i) {
    float v = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    // Infinities and NaN are written as null, which cannot be read back as a float.
    if (!std::isfinite(v)) continue;
    std::string ours;
    append_json_float(ours, v);
    float back = 0;
    auto r = std::from_chars(ours.data(), ours.data() + ours.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << ours;
    // Compares bits rather than values, so a lost sign on zero would be noticed too.
    ASSERT_EQ(std::bit_cast<uint32_t>(back), std::bit_cast<uint32_t>(v)) << ours;
    char ref[32];
    // Without a precision argument to_chars picks the shortest digits that read back exactly. Its
    // notation differs from the JSON form, so only the digit counts are compared.
    auto end = std::to_chars(ref, ref + sizeof ref, v, std::chars_format::scientific).ptr;
    ASSERT_EQ(significant_digits(ours), significant_digits(std::string_view(ref, end - ref))) << ours;
  }
}

TEST(JsonTest, StringsAreEscaped) {
  zorel_proto::SysLog log;
  log.message = "a\"b\\c\n\t\r\b\f\x01\x1f\x7f é";
  expect_json(log, R"({"message":"a\"b\\c\n\t\r\b\f\u0001\u001f)" "\x7f é\"}");
}

TEST(JsonTest, ErrorDebugText) {
  // The debug text puts the message in quotes and adds line and column even when both are 0.
  EXPECT_EQ(JsonError::invalid_variant(-1).debug_text(), R"(Error("Invalid variant -1", line: 0, column: 0))");
}

}  // namespace
}  // namespace dvr::messages
