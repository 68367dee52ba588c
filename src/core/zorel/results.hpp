// The records the hand operations return, with their description texts and computed values.
//
// Each record is what one Python result class holds; the class shows `description` (and
// `desc()` where it has one) from `description()` here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zorel/enums.hpp"

namespace dvr::zorel {

struct TurboConfig {
  uint16_t interval = 0;
  uint16_t duration = 0;
  std::string description() const;
};

struct ActionSequenceItem {
  uint8_t index = 0;
  uint16_t duration = 0;
  std::vector<uint16_t> positions;
  std::vector<int16_t> speeds;
  std::vector<int16_t> strengths;
  std::string description() const;
};

struct ActionSequence {
  ActionSequenceId action_id = ActionSequenceId::DefaultGestureOpen;
  std::vector<ActionSequenceItem> data;
  std::string description() const;
};

struct ButtonPressEvent {
  int32_t timestamp = 0;
  int32_t button_id = 0;
  PressState press_state = PressState::None;
  std::string description() const;
};

struct LedInfo {
  LedColor color = LedColor::Unchanged;
  LedMode mode = LedMode::None;
  std::string description() const;
};

struct TouchSensorStatus {
  uint16_t normal_force1 = 0, normal_force2 = 0, normal_force3 = 0;
  uint16_t tangential_force1 = 0, tangential_force2 = 0, tangential_force3 = 0;
  uint16_t tangential_direction1 = 0, tangential_direction2 = 0, tangential_direction3 = 0;
  uint32_t self_proximity1 = 0, self_proximity2 = 0;
  uint32_t mutual_proximity = 0;
  uint16_t status = 0;
  std::string description() const;
  bool is_normal() const { return status == 0; }
  bool is_abnormal() const { return status == 1; }
};

struct TouchRawData {
  std::vector<uint32_t> thumb, index, middle, ring, pinky;
  std::string description() const;
};

struct MotorStatusData {
  std::vector<uint8_t> positions;  // FingerId order, Thumb first
  std::vector<int8_t> speeds;
  std::vector<int8_t> currents;
  std::vector<MotorState> states;
  std::string description() const;

  // A state number as the status read and the Python constructor take it: 3 and above are
  // Turbo.
  static MotorState state_from_number(uint8_t number);
  // Six currents of 0 and six Idle states.
  bool is_idle() const;
  // Each of the first six positions is 0 (no positions: true).
  bool is_opened() const;
  // Each of the first six positions reaches its finger's threshold: 55 for the thumb and
  // its auxiliary finger, 99 for index, middle and ring, 95 for the pinky.
  bool is_closed() const;
};

struct DeviceInfo {
  SkuType sku_type = SkuType::MediumRight;
  std::string serial_number;
  std::string firmware_version;
  std::string description() const;
};

struct SerialPortCfg {
  uint8_t slave_id = 0;
  Baudrate baudrate = Baudrate::Baud115200;
  std::string description() const;
};

// The compact JSON object of a DeviceInfo, keys in field order, the model by member name.
std::string device_info_to_json(const DeviceInfo& info);

}  // namespace dvr::zorel
