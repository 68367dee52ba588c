// The payload decode step: module numbers choose the message; parsed messages and parser
// errors print and render as the log and Python see them.
#include <gtest/gtest.h>

#include "messages/bytes.hpp"
#include "proto/device_decoder.hpp"
#include "proto/enums.hpp"

namespace dvr::proto {
namespace {

using test::hex;

// Switches the shared control box setting on for one case and back off when the scope ends, even
// if an ASSERT leaves the test early. It resets to false and not to the earlier value, so nested
// uses would end with the setting off.
struct ControlBoxFlag {
  explicit ControlBoxFlag(bool on) { set_use_control_box(on); }
  ~ControlBoxFlag() { set_use_control_box(false); }
};

// The control box setting changes only the pairs between 1 and 3; 1 -> 2 gives the same message
// with it on or off. A destination of 1 from source 1 has an error of its own that names just the
// destination, while the other refused pairs name both modules.
TEST(PayloadDecodeTest, KitModulesChooseTheMessage) {
  struct Case {
    uint8_t source, destination;
    bool control_box;
    std::optional<UloMessage::Direction> direction;  // empty: an error
    std::string error;
  };
  using D = UloMessage::Direction;
  const Case cases[] = {
      {1, 2, false, D::App2Dongle, ""},
      {2, 1, false, D::Dongle2App, ""},
      {1, 3, false, D::App2Sensor, ""},
      {3, 1, false, D::Sensor2App, ""},
      {1, 3, true, D::AppToCtrlBox, ""},
      {3, 1, true, D::CtrlBoxToApp, ""},
      {1, 2, true, D::App2Dongle, ""},
      {1, 1, false, std::nullopt, "InvalidDestinationModule(Ulo, 1)"},
      {2, 2, false, std::nullopt, "InvalidModule(Ulo, 2, 2)"},
      {3, 3, true, std::nullopt, "InvalidModule(Ulo, 3, 3)"},
      {2, 3, false, std::nullopt, "InvalidModule(Ulo, 2, 3)"},
      {0, 1, false, std::nullopt, "InvalidModule(Ulo, 0, 1)"},
      {4, 1, false, std::nullopt, "InvalidModule(Ulo, 4, 1)"},
      {1, 9, false, std::nullopt, "InvalidModule(Ulo, 1, 9)"},
  };
  // Accepted pairs get an empty payload, which is a valid protobuf message with no field set, so
  // the module numbers alone decide the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.source) << " -> " << int(c.destination) << " box " << c.control_box);
    ControlBoxFlag flag(c.control_box);
    // a payload that is not even valid: refused pairs never look at it
    auto payload = c.direction ? std::vector<uint8_t>{} : hex("FF");
    auto r = decode_ulo_message(c.source, c.destination, payload);
    if (c.direction) {
      ASSERT_TRUE(r.has_value()) << r.error().debug_text();
      EXPECT_EQ(r->direction(), *c.direction);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().debug_text(), c.error);
    }
  }
}

// Sources 10, 12 and 253 are decoded like source 2, while 9 and 254 just outside them are refused.
// This holds for the source only: 12 as a destination is an error, as 3 -> 12 shows.
TEST(PayloadDecodeTest, HandModulesChooseTheMessage) {
  using D = ZorelMessage::Direction;
  struct Case {
    uint8_t source, destination;
    std::optional<D> direction;
  };
  const Case cases[] = {
      {1, 2, D::Mcu2Mtr},  {1, 3, D::Mcu2AppStd}, {2, 1, D::Mtr2Mcu},      {2, 3, D::Mtr2App},
      {3, 1, D::App2McuStd}, {3, 2, D::App2Mtr},  {12, 3, D::Mtr2App},     {12, 1, D::Mtr2Mcu},
      {10, 3, D::Mtr2App}, {253, 1, D::Mtr2Mcu},  {3, 12, std::nullopt},   {1, 1, std::nullopt},
      {3, 3, std::nullopt}, {2, 2, std::nullopt}, {2, 12, std::nullopt},   {0, 3, std::nullopt},
      {4, 3, std::nullopt}, {9, 3, std::nullopt}, {254, 3, std::nullopt},  {255, 1, std::nullopt},
      {1, 9, std::nullopt}, {3, 254, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.source) << " -> " << int(c.destination));
    auto r = decode_zorel_message(c.source, c.destination, {});
    if (c.direction) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->direction(), *c.direction);
    } else {
      ASSERT_FALSE(r.has_value());
      // Compares the error as a value and not by its text, so the type and both module numbers
      // must be carried through unchanged.
      EXPECT_EQ(r.error(), (ParserError{InvalidModule{MsgType::Zorel, c.source, c.destination}}));
    }
  }
}

TEST(PayloadDecodeTest, DecodeFailuresAndTheirTexts) {
  // A protobuf key is the field number times 8 plus the wire type. 08 is field 1 as a varint, but
  // ota_resp is a nested message and needs the key 0A, so decoding stops at that field and the
  // error names it.
  auto r = decode_zorel_message(2, 3, hex("08 01"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug_text(),
            R"x(DecodingError(DecodeError { description: "invalid wire type: Varint (expected LengthDelimited)", )x"
            R"x(stack: [("UMtrToApp", "ota_resp")] }))x");
  // The flag selects the indented form, one element per line with a trailing comma after each, as
  // in Rust's pretty debug output.
  EXPECT_EQ(r.error().debug_text(true),
            "DecodingError(\n"
            "    DecodeError {\n"
            "        description: \"invalid wire type: Varint (expected LengthDelimited)\",\n"
            "        stack: [\n"
            "            (\n"
            "                \"UMtrToApp\",\n"
            "                \"ota_resp\",\n"
            "            ),\n"
            "        ],\n"
            "    },\n"
            ")");
  // Names the message type and lists the raw payload in decimal, so the byte 12 in hex appears as
  // 18.
  EXPECT_EQ(decoding_error_log_text(zorel_proto::UMtrToApp::descriptor(), hex("08 01")),
            "Decoding error for type do_vereva_riv::generated::zorel_proto::UMtrToApp: [8, 1]");
  EXPECT_EQ(decoding_error_log_text(ulo_proto::SensorApp::descriptor(), hex("08 01 12")),
            "Decoding error for type do_vereva_riv::generated::ulo_proto::SensorApp: [8, 1, 18]");

  // 136 is hex 88: its top bit says another byte follows, but the payload ends. The failure comes
  // while the first key is still being read, so no field is known and the stack is empty.
  auto cut = decode_zorel_message(2, 3, std::vector<uint8_t>{136});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().debug_text(), R"x(DecodingError(DecodeError { description: "invalid varint", stack: [] }))x");

  // A2 01 is the two-byte key of field 20 with a length, 2, behind it; inside, 0A gives field 1
  // the wrong wire type. The stack lists the innermost field first and the outer message last.
  auto kit = decode_payload(MsgType::Ulo, 3, 1, hex("A2 01 02 0A 00"));
  ASSERT_FALSE(kit.has_value());
  EXPECT_EQ(kit.error().debug_text(),
            R"x(DecodingError(DecodeError { description: "invalid wire type: LengthDelimited (expected Varint)", )x"
            R"x(stack: [("AfeData", "seq_num"), ("SensorApp", "afe_data")] }))x");
}

// Errors are built directly here, so their texts are checked even for kinds that are hard to
// provoke with a payload, such as an unsupported header version.
TEST(PayloadDecodeTest, ParserErrorTexts) {
  EXPECT_EQ(ParserError{UnknownProtoType{MsgType::Calverin}}.debug_text(), "UnknownProtoType(Calverin)");
  EXPECT_EQ((ParserError{UnsupportedHeaderVersion{MsgType::Ulo, 7}}).debug_text(), "UnsupportedHeaderVersion(Ulo, 7)");
  EXPECT_EQ((ParserError{InvalidModule{MsgType::Ulo, 2, 2}}).debug_text(true), "InvalidModule(\n    Ulo,\n    2,\n    2,\n)");
  EXPECT_EQ(ParserError{JsonError{messages::JsonError::invalid_variant(9)}}.debug_text(),
            R"x(JsonError(Error("Invalid variant 9", line: 0, column: 0)))x");
  // The modules 1 and 2 would be a valid pair for a kit, so the refusal can only come from the
  // message type.
  auto other = decode_payload(MsgType::Calverin, 1, 2, {});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().debug_text(), "UnknownProtoType(Calverin)");
}

TEST(PayloadDecodeTest, ParsedMessagesPrintAndRender) {
  // 0A 06 opens ota_resp with 6 bytes: field 1 is 3, field 2 is 5, and 1A 00 is a nested message
  // that is present but empty. The debug text shows it as Some with nothing inside and the JSON as
  // {}, while absent fields are None in the first and left out of the second.
  auto hand = decode_payload(MsgType::Zorel, 2, 3, hex("0A 06 08 03 10 05 1A 00"));
  ASSERT_TRUE(hand.has_value());
  EXPECT_EQ(debug_text(*hand),
            "Zorel(Mtr2App(UMtrToApp { ota_resp: Some(MtrOtaResp { cmd_code: OtacmdSendFwData, cmd_status: "
            "OkFwDataAccepted, cmd_extra_info: Some(ExtraInfo { extra: None }) }), sys_log: None, "
            "device_info_feedback: None, factory_resp: None, hand_info_resp: None }))");
  EXPECT_EQ(device_message_to_json(*hand).value(),
            R"x({"Zorel":{"Mtr2App":{"otaResp":{"cmdCode":"OTACMD_SEND_FW_DATA","cmdStatus":"OK_FW_DATA_ACCEPTED",)x"
            R"x("cmdExtraInfo":{}}}}})x");

  // An empty payload decodes to a message with nothing set, and the JSON still names the type and
  // the direction around an empty object.
  auto empty = decode_payload(MsgType::Zorel, 1, 2, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(device_message_to_json(*empty).value(), R"x({"Zorel":{"Mcu2Mtr":{}}})x");

  auto kit = decode_payload(MsgType::Ulo, 2, 1, hex("08 07"));
  ASSERT_TRUE(kit.has_value());
  EXPECT_EQ(device_message_to_json(*kit).value(), R"x({"Ulo":{"Dongle2App":{"msgId":7}}})x");
  // The kit message rendered alone lacks the outer "Ulo" level that the device message adds.
  EXPECT_EQ(ulo_message_to_json(*kit->ulo()).value(), R"x({"Dongle2App":{"msgId":7}})x");
  EXPECT_EQ(debug_text(*kit->ulo()),
            "Dongle2App(DongleApp { msg_id: 7, error: ErrNone, device_info: None, setup_info: None, "
            "pairing_status: None, ota_resp: None })");

  // an undefined enum number fails the whole text
  auto bad = decode_payload(MsgType::Zorel, 2, 3, hex("0A 03 10 C8 01"));
  // C8 01 is the varint 72 + 128 = 200. Decoding keeps the unknown enum number and succeeds, so
  // the problem shows only when a name is needed for the JSON.
  ASSERT_TRUE(bad.has_value());
  auto json = device_message_to_json(*bad);
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().message, "Invalid variant 200");

  // copies are deep
  DeviceMessage copy = *kit;
  EXPECT_EQ(copy, *kit);
  // message() gives a pointer, so this compares addresses: the copy holds equal content in an
  // object of its own.
  EXPECT_NE(copy.ulo()->message(), kit->ulo()->message());

  // 1A 02 opens led_cmd with 2 bytes, and 08 01 sets its mode to 1, printed as Shutdown. The
  // colour is not in the payload and prints as its default name, whereas nested messages that are
  // not set print as None.
  auto small = decode_payload(MsgType::Zorel, 1, 2, hex("1A 02 08 01"));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(debug_text(*small->zorel(), true),
            "Mcu2Mtr(\n    UMainToMtr {\n        imu_cmd: None,\n        mtr_cmd: None,\n        led_cmd: Some(\n"
            "            LedCmd {\n                set_mode: Shutdown,\n                set_color: Unchanged,\n"
            "            },\n        ),\n        bat_volt_req: None,\n        go_hibernation: None,\n"
            "        hand_type_req: None,\n        button_req: None,\n        motor_movement_req: None,\n"
            "        finger_status_req: None,\n        rs485_cfg_req: None,\n        rs485_cfg: None,\n"
            "        still_current_limit_req: None,\n        still_current_limit: None,\n    },\n)");
}

}  // namespace
}  // namespace dvr::proto

namespace dvr::proto {
namespace {

// Hand messages must be renderable as JSON before DeviceDecoder accepts them; kit messages need
// not be. The three cases are a good hand message, a hand message with an unnamed enum number and
// a kit message with one.
TEST(DeviceDecoderTest, HandMessagesNeedAJsonForm) {
  DeviceDecoder decoder;
  auto ok_payload = hex("0A 02 08 03");
  auto ok = decoder.decode(Frame{MsgType::Zorel, 0, 2, 3, ok_payload});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(fmt::format("{}", *ok), "Zorel(Mtr2App(UMtrToApp { ota_resp: Some(MtrOtaResp { cmd_code: "
                                    "OtacmdSendFwData, cmd_status: Unused, cmd_extra_info: None }), sys_log: None, "
                                    "device_info_feedback: None, factory_resp: None, hand_info_resp: None }))");

  auto bad_payload = hex("0A 03 10 C8 01");  // cmd_status 200 has no name
  // decode_payload accepts these same bytes in the test above. Here the failed rendering becomes a
  // JsonError, so the message is refused at decoding and not later by whoever asks for its JSON.
  auto bad = decoder.decode(Frame{MsgType::Zorel, 0, 2, 3, bad_payload});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(fmt::format("{}", bad.error()), R"x(JsonError(Error("Invalid variant 200", line: 0, column: 0)))x");

  // kit messages are published without a JSON form
  auto kit_payload = hex("18 09");  // device_event 9 has no name
  auto kit = decoder.decode(Frame{MsgType::Ulo, 2, 3, 1, kit_payload});
  ASSERT_TRUE(kit.has_value());
  // The kit message was decoded, but its JSON still fails, so a caller that renders kit messages
  // has to handle the error itself.
  EXPECT_FALSE(device_message_to_json(*kit).has_value());
}

}  // namespace
}  // namespace dvr::proto
