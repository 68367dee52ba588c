// The hand operations: each runs in the operation frame on the client's shared context and
// addresses the slave its caller names. Failures are the label and the error text; broken
// invariants (firmware checks, undefined enum numbers) are thrown as Panic.
#pragma once

#include <cstdint>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "zorel/enums.hpp"
#include "zorel/operation.hpp"
#include "zorel/results.hpp"

namespace dvr::zorel {

// Commands shared by several operations; they run inside an operation that holds the context.
Task<std::string> read_input_string_for_slave(CallCtx& ctx, uint8_t slave, uint16_t address, uint16_t count);
Task<void> set_finger_position(CallCtx& ctx, uint8_t slave, FingerId finger, uint16_t position,
                               uint16_t milliseconds);
Task<void> send_reboot_command(CallCtx& ctx, uint8_t slave);
Task<void> set_action_cmd(CallCtx& ctx, uint8_t slave, ActionCmd command, ActionSequenceId sequence);
// Writes a list of one value per finger from its block's first register `address`. More
// than kFingerCount values would run into the next block (another command or table), and
// none would make a write of nothing: both are refused with "invalid <name> length" before
// anything is sent.
Task<void> write_finger_list(CallCtx& ctx, uint8_t slave, uint16_t address, std::vector<uint16_t> values,
                             std::string_view name);

// Identity and serial link.
Task<DeviceInfo> get_device_info(CallPlaces call, uint8_t slave);
Task<std::string> get_device_sn(CallPlaces call, uint8_t slave);
Task<std::string> get_device_fw_version(CallPlaces call, uint8_t slave);
Task<SkuType> get_sku_type(CallPlaces call, uint8_t slave);
Task<Baudrate> get_serialport_baudrate(CallPlaces call, uint8_t slave);
Task<SerialPortCfg> get_serialport_cfg(CallPlaces call, uint8_t slave);
Task<void> set_serialport_baudrate(CallPlaces call, uint8_t slave, Baudrate baudrate);
Task<void> set_slave_id(CallPlaces call, uint8_t slave, uint8_t new_id);
Task<void> reboot(CallPlaces call, uint8_t slave);

// State and telemetry.
Task<std::vector<uint16_t>> get_finger_positions(CallPlaces call, uint8_t slave);
Task<std::vector<int16_t>> get_finger_speeds(CallPlaces call, uint8_t slave);
Task<std::vector<int16_t>> get_finger_currents(CallPlaces call, uint8_t slave);
Task<std::vector<uint16_t>> get_motor_state(CallPlaces call, uint8_t slave);
Task<MotorStatusData> get_motor_status(CallPlaces call, uint8_t slave);
Task<ButtonPressEvent> get_button_event(CallPlaces call, uint8_t slave);
Task<uint16_t> get_voltage(CallPlaces call, uint8_t slave);

// Behaviour settings: turbo, calibration, LED, force level, factory resets.
Task<TurboConfig> get_turbo_config(CallPlaces call, uint8_t slave);
Task<void> set_turbo_config(CallPlaces call, uint8_t slave, TurboConfig turbo_config);
Task<bool> get_turbo_mode_enabled(CallPlaces call, uint8_t slave);
Task<void> set_turbo_mode_enabled(CallPlaces call, uint8_t slave, bool enabled);
Task<bool> get_auto_calibration_enabled(CallPlaces call, uint8_t slave);
Task<void> set_position_auto_calibration(CallPlaces call, uint8_t slave, bool enabled);
Task<void> calibrate_position(CallPlaces call, uint8_t slave);
Task<LedInfo> get_led_info(CallPlaces call, uint8_t slave);
Task<void> set_led_info(CallPlaces call, uint8_t slave, LedInfo led_info);
Task<ForceLevel> get_force_level(CallPlaces call, uint8_t slave);
Task<void> set_force_level(CallPlaces call, uint8_t slave, ForceLevel force_level);
Task<void> reset_default_gesture(CallPlaces call, uint8_t slave);
Task<void> reset_default_settings(CallPlaces call, uint8_t slave);

// Finger limits and protection currents (V2 map).
Task<uint16_t> get_finger_min_position(CallPlaces call, uint8_t slave, FingerId finger_id);
Task<uint16_t> get_finger_max_position(CallPlaces call, uint8_t slave, FingerId finger_id);
Task<uint16_t> get_finger_max_speed(CallPlaces call, uint8_t slave, FingerId finger_id);
Task<uint16_t> get_finger_max_current(CallPlaces call, uint8_t slave, FingerId finger_id);
Task<void> set_finger_min_position(CallPlaces call, uint8_t slave, FingerId finger_id, uint16_t position);
Task<void> set_finger_max_position(CallPlaces call, uint8_t slave, FingerId finger_id, uint16_t position);
Task<void> set_finger_max_speed(CallPlaces call, uint8_t slave, FingerId finger_id, uint16_t speed);
Task<void> set_finger_max_current(CallPlaces call, uint8_t slave, FingerId finger_id, uint16_t current);
Task<uint16_t> get_finger_protect_current(CallPlaces call, uint8_t slave, FingerId finger_id);
Task<void> set_finger_protect_current(CallPlaces call, uint8_t slave, FingerId finger_id, uint16_t current);
Task<uint16_t> get_thumb_aux_lock_current(CallPlaces call, uint8_t slave);
Task<void> set_thumb_aux_lock_current(CallPlaces call, uint8_t slave, uint16_t lock_current);
Task<FingerUnitMode> get_finger_unit_mode(CallPlaces call, uint8_t slave);
Task<void> set_finger_unit_mode(CallPlaces call, uint8_t slave, FingerUnitMode mode);

// Finger motion commands.
Task<void> set_finger_position(CallPlaces call, uint8_t slave, FingerId finger_id, uint16_t position);
Task<void> set_finger_position_with_millis(CallPlaces call, uint8_t slave, FingerId finger_id,
                                           uint16_t position, uint16_t milliseconds);
Task<void> set_finger_position_with_speed(CallPlaces call, uint8_t slave, FingerId finger_id,
                                          uint16_t position, uint16_t speed);
Task<void> set_finger_positions(CallPlaces call, uint8_t slave, std::vector<uint16_t> positions);
Task<void> set_finger_positions_and_durations(CallPlaces call, uint8_t slave, std::vector<uint16_t> positions,
                                              std::vector<uint16_t> durations);
Task<void> set_finger_positions_and_speeds(CallPlaces call, uint8_t slave, std::vector<uint16_t> positions,
                                           std::vector<uint16_t> speeds);
Task<void> set_finger_speed(CallPlaces call, uint8_t slave, FingerId finger_id, int16_t speed);
Task<void> set_finger_speeds(CallPlaces call, uint8_t slave, std::vector<int16_t> speeds);
Task<void> set_finger_current(CallPlaces call, uint8_t slave, FingerId finger_id, int16_t current);
Task<void> set_finger_currents(CallPlaces call, uint8_t slave, std::vector<int16_t> currents);
Task<void> set_finger_pwm(CallPlaces call, uint8_t slave, FingerId finger_id, int16_t pwm);
Task<void> set_finger_pwms(CallPlaces call, uint8_t slave, std::vector<int16_t> pwms);

// Action sequences: one row of the item window per request.
inline constexpr std::size_t kActionRowWords = 20;
using ActionRow = std::array<uint16_t, kActionRowWords>;
Task<ActionSequence> get_action_sequence(CallPlaces call, uint8_t slave, ActionSequenceId action_id);
Task<void> transfer_action_sequence(CallPlaces call, uint8_t slave, ActionSequenceId action_id,
                                    std::vector<ActionRow> sequences);
Task<void> run_action_sequence(CallPlaces call, uint8_t slave, ActionSequenceId action_id);

// Factory set-up: identity and the V1 stall and drive tables.
Task<void> factory_set_key(CallPlaces call, uint8_t slave, std::string key);
Task<void> factory_set_device_sn(CallPlaces call, uint8_t slave, std::string sn);
Task<void> factory_set_sku_type(CallPlaces call, uint8_t slave, SkuType sku_type);
Task<std::vector<uint16_t>> factory_get_stall_durations(CallPlaces call, uint8_t slave);
Task<void> factory_set_stall_durations(CallPlaces call, uint8_t slave, std::vector<uint16_t> durations);
Task<std::vector<uint16_t>> factory_get_stall_currents(CallPlaces call, uint8_t slave, ForceLevel level);
Task<void> factory_set_stall_currents(CallPlaces call, uint8_t slave, ForceLevel level,
                                      std::vector<uint16_t> currents);
Task<std::vector<uint16_t>> factory_get_finger_pwms(CallPlaces call, uint8_t slave, ForceLevel level);
Task<void> factory_set_finger_pwms(CallPlaces call, uint8_t slave, ForceLevel level, std::vector<uint16_t> pwms);

// Touch sensors (V1Touch; other firmware types get the empty answer and a warning).
Task<void> touch_sensor_reset(CallPlaces call, uint8_t slave, uint8_t bits);
Task<void> touch_sensor_calibrate(CallPlaces call, uint8_t slave, uint8_t bits);
Task<void> touch_sensor_setup(CallPlaces call, uint8_t slave, uint8_t bits);
Task<uint16_t> get_touch_sensor_enabled(CallPlaces call, uint8_t slave);
Task<std::vector<TouchSensorStatus>> get_touch_sensor_status(CallPlaces call, uint8_t slave);
Task<TouchRawData> get_touch_sensor_raw_data(CallPlaces call, uint8_t slave);
Task<std::vector<std::string>> get_touch_sensor_fw_versions(CallPlaces call, uint8_t slave);

}  // namespace dvr::zorel
