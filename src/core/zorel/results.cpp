// Description texts and computed properties of the hand's result records.
#include "zorel/results.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zorel/text.hpp"

namespace dvr::zorel {
namespace {

// A field line of the multi-line forms, and their closing brace.
constexpr const char* kField = "\n          \t ";
// Passed as a format argument, so its brace stands single; braces written in the format string
// itself have to be doubled.
constexpr const char* kClose = "\n      }";

template <class T>
std::string list(const std::vector<T>& values) {
  // Chosen at compile time by element size, which covers both uint8_t and int8_t. Widening to int
  // keeps the sign, so -5 prints as -5 and 200 as 200. An empty vector gives "[]" in both
  // branches.
  if constexpr (sizeof(T) == 1) {
    // Bytes print as numbers, not characters.
    std::vector<int> wide(values.begin(), values.end());
    return fmt::format("[{}]", fmt::join(wide, ", "));
  } else {
    return fmt::format("[{}]", fmt::join(values, ", "));
  }
}

// The vector holds views, not copies, so the texts enum_name returns must still exist when they
// are joined.
template <class E>
std::string name_list(const std::vector<E>& values) {
  std::vector<std::string_view> names;
  for (E v : values) names.push_back(enum_name(v));
  return fmt::format("[{}]", fmt::join(names, ", "));
}

}  // namespace

std::string TurboConfig::description() const {
  return fmt::format("TurboConfig {{ interval: {}, duration: {} }}", interval, duration);
}

std::string ActionSequenceItem::description() const {
  // Arguments are numbered because the field break {0} is used repeatedly, and fmt does not allow
  // numbered and automatic fields in one string.
  return fmt::format("ActionSequenceItem {{{0}index: {1},{0}duration: {2},{0}positions: {3},{0}speeds: {4},{0}strengths: {5}{6}",
                     kField, index, duration, list(positions), list(speeds), list(strengths), kClose);
}

std::string ActionSequence::description() const {
  std::vector<std::string> items;
  // Each item brings its own line breaks at the same fixed indent, so nested items are not set
  // deeper than the fields around them.
  for (const auto& item : data) items.push_back(item.description());
  return fmt::format("ActionSequence {{{0}action_id: {1},{0}data: [{2}]{3}", kField, enum_name(action_id),
                     fmt::join(items, ", "), kClose);
}

std::string ButtonPressEvent::description() const {
  return fmt::format("ButtonPressEvent {{ timestamp: {}, button_id: {}, press_state: {} }}", timestamp, button_id,
                     enum_name(press_state));
}

std::string LedInfo::description() const {
  return fmt::format("LedInfo {{ color: {}, mode: {} }}", enum_name(color), enum_name(mode));
}

std::string TouchSensorStatus::description() const {
  return fmt::format(
      "TouchSensorStatus {{{0}normal_force1: {1}, normal_force2: {2}, normal_force3: {3},"
      "{0}tangential_force1: {4}, tangential_force2: {5}, tangential_force3: {6},"
      "{0}tangential_direction1: {7}, tangential_direction2: {8}, tangential_direction3: {9},"
      "{0}self_proximity1: {10}, self_proximity2: {11}, mutual_proximity: {12},"
      "{0}status: {13}{14}",
      kField, normal_force1, normal_force2, normal_force3, tangential_force1, tangential_force2, tangential_force3,
      tangential_direction1, tangential_direction2, tangential_direction3, self_proximity1, self_proximity2,
      mutual_proximity, status, kClose);
}

std::string TouchRawData::description() const {
  // The last field is followed by a comma before the closing brace, as in MotorStatusData but not
  // in ActionSequenceItem.
  return fmt::format("TouchRawData {{{0}thumb: {1},{0}index: {2},{0}middle: {3},{0}ring: {4},{0}pinky: {5},{6}", kField,
                     list(thumb), list(index), list(middle), list(ring), list(pinky), kClose);
}

std::string MotorStatusData::description() const {
  return fmt::format("MotorStatusData {{{0}positions: {1},{0}speeds: {2},{0}currents: {3},{0}states: {4},{5}", kField,
                     list(positions), list(speeds), list(currents), name_list(states), kClose);
}

MotorState MotorStatusData::state_from_number(uint8_t number) {
  // Clamping keeps the cast within 0 to 3: 2 stays 2, while 7 and 255 become 3. The template
  // argument is needed because uint8_t and the int literal would not deduce to one type.
  return static_cast<MotorState>(std::min<uint8_t>(number, 3));
}

bool MotorStatusData::is_idle() const {
  // The sizes are tested because all_of is true for an empty range; without that, a record with no
  // data would count as idle. Five currents of 0 give false.
  return currents.size() == 6 && states.size() == 6 && std::all_of(currents.begin(), currents.end(), [](int8_t c) { return c == 0; }) &&
         std::all_of(states.begin(), states.end(), [](MotorState s) { return s == MotorState::Idle; });
}

bool MotorStatusData::is_opened() const {
  // Limits the range to what is there, so a short vector is not read past its end and a seventh
  // position has no say.
  const std::size_t n = std::min<std::size_t>(positions.size(), 6);
  return std::all_of(positions.begin(), positions.begin() + n, [](uint8_t p) { return p == 0; });
}

bool MotorStatusData::is_closed() const {
  static constexpr uint8_t kThreshold[6] = {55, 55, 99, 99, 99, 95};
  const std::size_t n = std::min<std::size_t>(positions.size(), 6);
  // One finger below its threshold decides: 55, 55, 99, 99, 99, 94 is not closed because 94 is
  // under 95. With no positions the loop does not run and the answer is true, so an empty record
  // counts as both opened and closed.
  for (std::size_t i = 0; i < n; ++i)
    if (positions[i] < kThreshold[i]) return false;
  return true;
}

std::string DeviceInfo::description() const {
  return fmt::format("DeviceInfo {{ sku_type: {}, serial_number: {}, firmware_version: {} }}", enum_name(sku_type),
                     serial_number, firmware_version);
}

std::string SerialPortCfg::description() const {
  return fmt::format("SerialPortCfg {{ slave_id: {}, baudrate: {} }}", slave_id, enum_name(baudrate));
}

std::string device_info_to_json(const DeviceInfo& info) {
  // The placeholders stand without quotes because json_quoted adds them along with the escapes: a
  // serial number A"1 comes out as "A\"1".
  return fmt::format("{{\"sku_type\":{},\"serial_number\":{},\"firmware_version\":{}}}",
                     json_quoted(enum_name(info.sku_type)), json_quoted(info.serial_number),
                     json_quoted(info.firmware_version));
}

}  // namespace dvr::zorel
