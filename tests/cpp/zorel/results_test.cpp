// Description texts and computed properties of the result records.
#include <gtest/gtest.h>

#include "zorel/results.hpp"

namespace dvr::zorel {
namespace {

// Each initializer sits in its own parentheses because the preprocessor splits macro arguments at
// commas that only braces enclose.
TEST(ResultsTest, OneLineDescriptions) {
  EXPECT_EQ((TurboConfig{100, 200}.description()), "TurboConfig { interval: 100, duration: 200 }");
  EXPECT_EQ((LedInfo{LedColor::RGB, LedMode::Blink}.description()), "LedInfo { color: RGB, mode: Blink }");
  EXPECT_EQ((ButtonPressEvent{0, 0, PressState::Up}.description()),
            "ButtonPressEvent { timestamp: 0, button_id: 0, press_state: Up }");
  // Strings are printed without quotes, so the empty serial number leaves nothing between its
  // colon and space and the next comma.
  EXPECT_EQ((DeviceInfo{SkuType::MediumRight, "", "1.0"}.description()),
            "DeviceInfo { sku_type: MediumRight, serial_number: , firmware_version: 1.0 }");
  EXPECT_EQ((SerialPortCfg{1, Baudrate::Baud115200}.description()), "SerialPortCfg { slave_id: 1, baudrate: Baud115200 }");
  EXPECT_EQ(device_info_to_json({SkuType::MediumRight, "A1", "1.0"}),
            R"({"sku_type":"MediumRight","serial_number":"A1","firmware_version":"1.0"})");
  EXPECT_EQ(device_info_to_json({SkuType::SmallLeft, "a\"b\\", "\x01"}),
            R"({"sku_type":"SmallLeft","serial_number":"a\"b\\","firmware_version":"\u0001"})");
}

TEST(ResultsTest, MultiLineDescriptions) {
  MotorStatusData m{{1, 200}, {1, 2}, {3, -4}, {MotorState::Idle, MotorState::Turbo}};
  // The layout is compared to the byte, including the comma after the last field, which the action
  // and touch status texts do not have.
  EXPECT_EQ(m.description(),
            "MotorStatusData {\n          \t positions: [1, 200],\n          \t speeds: [1, 2],\n          \t currents: [3, -4],"
            "\n          \t states: [Idle, Turbo],\n      }");
  ActionSequenceItem item{1, 500, {1, 2}, {-1}, {}};
  const std::string item_text =
      "ActionSequenceItem {\n          \t index: 1,\n          \t duration: 500,\n          \t positions: [1, 2],"
      "\n          \t speeds: [-1],\n          \t strengths: []\n      }";
  EXPECT_EQ(item.description(), item_text);
  EXPECT_EQ((ActionSequence{ActionSequenceId::CustomGesture1, {}}.description()),
            "ActionSequence {\n          \t action_id: CustomGesture1,\n          \t data: []\n      }");
  // Nested items keep their own indentation and are joined by a comma and a space, so the text
  // expected for one item can be reused unchanged.
  EXPECT_EQ((ActionSequence{ActionSequenceId::DefaultGestureOpen, {item, item}}.description()),
            "ActionSequence {\n          \t action_id: DefaultGestureOpen,\n          \t data: [" + item_text + ", " +
                item_text + "]\n      }");
  // The largest 32-bit value must print as unsigned; read as signed it would show as -1.
  TouchRawData raw{{1}, {}, {2, 3}, {}, {4294967295u}};
  EXPECT_EQ(raw.description(),
            "TouchRawData {\n          \t thumb: [1],\n          \t index: [],\n          \t middle: [2, 3],"
            "\n          \t ring: [],\n          \t pinky: [4294967295],\n      }");
  // Thirteen different values make any two swapped fields visible in the text.
  TouchSensorStatus t{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  EXPECT_EQ(t.description(),
            "TouchSensorStatus {\n          \t normal_force1: 1, normal_force2: 2, normal_force3: 3,"
            "\n          \t tangential_force1: 4, tangential_force2: 5, tangential_force3: 6,"
            "\n          \t tangential_direction1: 7, tangential_direction2: 8, tangential_direction3: 9,"
            "\n          \t self_proximity1: 10, self_proximity2: 11, mutual_proximity: 12,\n          \t status: 13\n      }");
}

TEST(ResultsTest, MotorStatusProperties) {
  auto with_positions = [](std::vector<uint8_t> p) { return MotorStatusData{std::move(p), {}, {}, {}}; };
  // With no positions both checks hold, so opened and closed do not exclude each other; idle, in
  // contrast, is false without data.
  EXPECT_TRUE(with_positions({}).is_opened());
  EXPECT_TRUE(with_positions({}).is_closed());
  EXPECT_FALSE(with_positions({}).is_idle());
  // These positions are exactly at the closed limits: lowering the sixth from 95 to 94, or the
  // first from 55 to 54, makes the result false.
  EXPECT_TRUE(with_positions({55, 55, 99, 99, 99, 95}).is_closed());
  EXPECT_FALSE(with_positions({55, 55, 99, 99, 99, 94}).is_closed());
  EXPECT_FALSE(with_positions({54, 55, 99, 99, 99, 95}).is_closed());
  // A seventh position is ignored by both checks: 0 does not undo closed, and 50 does not undo
  // opened.
  EXPECT_TRUE(with_positions({55, 55, 99, 99, 99, 95, 0}).is_closed());
  EXPECT_TRUE(with_positions({0, 0, 0, 0, 0, 0, 50}).is_opened());
  // A list shorter than six is still checked, and a single 1 is enough to make it not opened.
  EXPECT_FALSE(with_positions({0, 1}).is_opened());

  const std::vector<MotorState> idle(6, MotorState::Idle);
  EXPECT_TRUE((MotorStatusData{{}, {}, std::vector<int8_t>(6, 0), idle}.is_idle()));
  // The count matters as well as the values: five zero currents beside six idle states are not
  // idle.
  EXPECT_FALSE((MotorStatusData{{}, {}, std::vector<int8_t>(5, 0), idle}.is_idle()));
  auto running = idle;
  running[3] = MotorState::Running;
  EXPECT_FALSE((MotorStatusData{{}, {}, std::vector<int8_t>(6, 0), running}.is_idle()));

  // Numbers from 3 up to the top of the byte range are sampled here, and each gives Turbo instead
  // of an error.
  for (uint8_t n : {3, 4, 255}) EXPECT_EQ(MotorStatusData::state_from_number(n), MotorState::Turbo);
  EXPECT_EQ(MotorStatusData::state_from_number(2), MotorState::Stall);

  TouchSensorStatus s{};
  EXPECT_TRUE(s.is_normal());
  s.status = 1;
  EXPECT_TRUE(s.is_abnormal());
  // Status 2 is neither normal nor abnormal, so one check cannot stand in for the negation of the
  // other.
  s.status = 2;
  EXPECT_FALSE(s.is_normal() || s.is_abnormal());
}

}  // namespace
}  // namespace dvr::zorel
