// Behaviour-settings operations: turbo mode and timing, position calibration, LED, force level,
// and the V2 factory resets.
#include "zorel/api.hpp"
#include "zorel/config.hpp"
#include "zorel/convert.hpp"
#include "zorel/registers.hpp"

namespace dvr::zorel {
namespace {

// Turbo and calibration live at the V1 addresses on every register firmware, V2 included;
// the V2 map's own turbo and calibration registers are not used.
constexpr uint16_t kTurbo = addr(RegisterAddressV1::Turbo);
// This is the first of two neighbouring registers, interval then duration, which the turbo
// configuration reads and writes as a pair.
constexpr uint16_t kTurboInterval = addr(RegisterAddressV1::TurboInterval);
constexpr uint16_t kAutoCalibration = addr(RegisterAddressV1::AutoCalibration);
constexpr uint16_t kManualCalibration = addr(RegisterAddressV1::ManualCalibration);
// The force register comes from the V1 map, so both of its users must rule out other firmware
// before touching it: the read by its own branch, the write by its operation's requirement.
constexpr uint16_t kForce = addr(RegisterAddressV1::Force);
// The two reset registers come from the V2 map, which is why their operations require V2.
constexpr uint16_t kResetGesture = addr(RegisterAddressV2::ResetGesture);
constexpr uint16_t kResetSettings = addr(RegisterAddressV2::ResetSettings);
// Writing this word to a reset register restores the hand's defaults.
constexpr uint16_t kResetMagic = 0xA5A5;

// The operations: failure label and firmware requirement. get_force_level checks for itself
// (its answer off the V1 map is the deprecated one, not a failure).
constexpr Operation kGetTurboConfig{"Error getting turbo config: ", Firmware::Modbus};
constexpr Operation kSetTurboConfig{"Error setting turbo config: ", Firmware::Modbus};
constexpr Operation kGetTurboModeEnabled{"Error getting turbo mode enabled: ", Firmware::Modbus};
constexpr Operation kSetTurboModeEnabled{"Error setting turbo mode enabled: ", Firmware::Modbus};
constexpr Operation kGetAutoCalibrationEnabled{"Error getting auto calibration enabled: ", Firmware::Modbus};
// The label speaks of position auto calibration, but the operation covers two requests: the
// setting and the reboot after it. A failure of either carries this label.
constexpr Operation kSetPositionAutoCalibration{"Error setting position auto calibration: ", Firmware::Modbus};
constexpr Operation kCalibratePosition{"Error setting manual calibration: ", Firmware::Modbus};
constexpr Operation kGetLedInfo{"Error getting led info: ", Firmware::Modbus};
constexpr Operation kSetLedInfo{"Error setting led info: ", Firmware::Modbus};
constexpr Operation kGetForceLevel{"Error getting force level: ", Firmware::Any};
constexpr Operation kSetForceLevel{"Error setting force level: ", Firmware::ModbusV1};
constexpr Operation kResetDefaultGesture{"Error resetting default gesture: ", Firmware::ModbusV2};
constexpr Operation kResetDefaultSettings{"Error resetting default settings: ", Firmware::ModbusV2};

// The LED register of the configured map.
uint16_t led_register() { return is_modbus_v1() ? addr(RegisterAddressV1::Led) : addr(RegisterAddressV2::Led); }

// Interval and duration are fetched in one request. The reply must hold at least two words;
// further ones would be ignored.
Task<TurboConfig> turbo_config_body(CallCtx& ctx, uint8_t slave) {
  DVR_TRY(words, ctx.read_holding_registers_for_slave(slave, kTurboInterval, 2));
  // A short reply is the hand's fault, reported as a failure rather than read past its end.
  if (words->size() < 2) co_return fail(fmt::format("get_turbo_config: invalid values length, {}", words->size()));
  co_return TurboConfig{(*words)[0], (*words)[1]};
}

// The word order has to mirror turbo_config_body, interval first, or a configuration read back
// would have its two values exchanged. The array lives in the coroutine frame and so stays valid
// during the awaited write.
Task<void> set_turbo_config_body(CallCtx& ctx, uint8_t slave, TurboConfig config) {
  const uint16_t words[] = {config.interval, config.duration};
  co_return co_await ctx.write_multiple_registers(slave, kTurboInterval, words);
}

// Shared by the turbo and auto-calibration switches. Any non-zero word counts as on, so 1 and
// 0x0100 both give true, although the setters write just 0 or 1.
Task<bool> flag_body(CallCtx& ctx, uint8_t slave, uint16_t address) {
  DVR_TRY(word, ctx.read_holding_register_for_slave(slave, address));
  co_return *word != 0;
}

// Enabling and disabling both end in a reboot of the hand, so callers must expect it to restart
// even when the value was unchanged. The write has to come first, because the restart is what
// applies it, and the reboot command's result becomes the result of the operation.
Task<void> set_auto_calibration_body(CallCtx& ctx, uint8_t slave, bool enabled) {
  DVR_TRY(written, ctx.write_single_register_for_slave(slave, kAutoCalibration, enabled ? 1 : 0));
  // The setting takes effect after a restart, whatever its value.
  co_return co_await send_reboot_command(ctx, slave);
}

// The register is chosen when the body runs, through led_register, as the two maps keep the LED at
// different constants.
Task<LedInfo> led_info_body(CallCtx& ctx, uint8_t slave) {
  DVR_TRY(word, ctx.read_holding_register_for_slave(slave, led_register()));
  // Mode in the high byte, colour in the low byte; logged before their ranges are tested.
  const uint8_t color = low_byte(*word);
  // The shift leaves at most 0xFF, so the cast loses nothing. A word of 0x0203 gives mode 2 and
  // colour 3.
  const auto mode = static_cast<uint8_t>(*word >> 8);
  DVR_INFO(kApiTarget, "get_led_info color: {}, mode: {}", color, mode);
  LedInfo info;
  info.color = enum_from_low_byte<LedColor>(color);
  info.mode = enum_from_low_byte<LedMode>(mode);
  co_return info;
}

// This is the inverse of led_info_body: mode number 2 and colour number 3 give 2 * 256 + 3 = 515,
// or 0x0203. The colour number must stay below 256, or it would carry into the mode byte.
Task<void> set_led_info_body(CallCtx& ctx, uint8_t slave, LedInfo info) {
  const auto word = static_cast<uint16_t>(enum_number(info.mode) * 256 + enum_number(info.color));
  co_return co_await ctx.write_single_register_for_slave(slave, led_register(), word);
}

// Off the V1 map the answer is a successful Normal with a warning in the log, and no request is
// sent. A caller cannot tell this from a real reading by the value alone.
Task<ForceLevel> force_level_body(CallCtx& ctx, uint8_t slave) {
  if (!is_modbus_v1()) {
    DVR_WARN(kApiTarget, "get_force_level: deprecated for current firmware, return normal");
    co_return ForceLevel::Normal;
  }
  DVR_TRY(word, ctx.read_holding_register_for_slave(slave, kForce));
  co_return enum_from_low_byte<ForceLevel>(*word);
}

// There is no firmware branch as in the read, because kSetForceLevel requires V1 before this body
// runs. The level is sent as its enum number.
Task<void> set_force_level_body(CallCtx& ctx, uint8_t slave, ForceLevel level) {
  DVR_INFO(kApiTarget, "set_force_level: {}", enum_name(level));
  co_return co_await ctx.write_single_register_for_slave(slave, kForce, enum_number(level));
}

// A plain one-register write shared by the turbo switch, manual calibration and both resets; what
// it does depends wholly on the address and value passed in.
Task<void> write_body(CallCtx& ctx, uint8_t slave, uint16_t address, uint16_t value) {
  co_return co_await ctx.write_single_register_for_slave(slave, address, value);
}

}  // namespace

Task<TurboConfig> get_turbo_config(CallPlaces call, uint8_t slave) {
  return run_operation<TurboConfig>(std::move(call), kGetTurboConfig,
                                    [slave](CallCtx& ctx) { return turbo_config_body(ctx, slave); });
}

// The configuration is captured by value, so the caller's object need not outlive the call.
Task<void> set_turbo_config(CallPlaces call, uint8_t slave, TurboConfig turbo_config) {
  return run_operation<void>(std::move(call), kSetTurboConfig, [slave, turbo_config](CallCtx& ctx) {
    return set_turbo_config_body(ctx, slave, turbo_config);
  });
}

Task<bool> get_turbo_mode_enabled(CallPlaces call, uint8_t slave) {
  return run_operation<bool>(std::move(call), kGetTurboModeEnabled,
                             [slave](CallCtx& ctx) { return flag_body(ctx, slave, kTurbo); });
}

Task<void> set_turbo_mode_enabled(CallPlaces call, uint8_t slave, bool enabled) {
  return run_operation<void>(std::move(call), kSetTurboModeEnabled, [slave, enabled](CallCtx& ctx) {
    // The switch is separate from the timing: this leaves the interval and duration registers
    // alone, and set_turbo_config does not touch the switch.
    return write_body(ctx, slave, kTurbo, enabled ? 1 : 0);
  });
}

Task<bool> get_auto_calibration_enabled(CallPlaces call, uint8_t slave) {
  return run_operation<bool>(std::move(call), kGetAutoCalibrationEnabled,
                             [slave](CallCtx& ctx) { return flag_body(ctx, slave, kAutoCalibration); });
}

// Unlike the other setters here, this one also restarts the hand; see set_auto_calibration_body.
Task<void> set_position_auto_calibration(CallPlaces call, uint8_t slave, bool enabled) {
  return run_operation<void>(std::move(call), kSetPositionAutoCalibration, [slave, enabled](CallCtx& ctx) {
    return set_auto_calibration_body(ctx, slave, enabled);
  });
}

Task<void> calibrate_position(CallPlaces call, uint8_t slave) {
  // Writing 1 acts as a trigger rather than a stored switch in this interface: there is no
  // matching write of 0, and no reboot follows, in contrast to the auto-calibration setting.
  return run_operation<void>(std::move(call), kCalibratePosition,
                             [slave](CallCtx& ctx) { return write_body(ctx, slave, kManualCalibration, 1); });
}

Task<LedInfo> get_led_info(CallPlaces call, uint8_t slave) {
  return run_operation<LedInfo>(std::move(call), kGetLedInfo,
                                [slave](CallCtx& ctx) { return led_info_body(ctx, slave); });
}

Task<void> set_led_info(CallPlaces call, uint8_t slave, LedInfo led_info) {
  return run_operation<void>(std::move(call), kSetLedInfo,
                             [slave, led_info](CallCtx& ctx) { return set_led_info_body(ctx, slave, led_info); });
}

// The body and not the operation decides on the firmware, so this succeeds where set_force_level
// is refused.
Task<ForceLevel> get_force_level(CallPlaces call, uint8_t slave) {
  return run_operation<ForceLevel>(std::move(call), kGetForceLevel,
                                   [slave](CallCtx& ctx) { return force_level_body(ctx, slave); });
}

Task<void> set_force_level(CallPlaces call, uint8_t slave, ForceLevel force_level) {
  return run_operation<void>(std::move(call), kSetForceLevel, [slave, force_level](CallCtx& ctx) {
    return set_force_level_body(ctx, slave, force_level);
  });
}

Task<void> reset_default_gesture(CallPlaces call, uint8_t slave) {
  // Both resets send the same word; the register alone decides whether gestures or settings go
  // back to their defaults.
  return run_operation<void>(std::move(call), kResetDefaultGesture,
                             [slave](CallCtx& ctx) { return write_body(ctx, slave, kResetGesture, kResetMagic); });
}

Task<void> reset_default_settings(CallPlaces call, uint8_t slave) {
  return run_operation<void>(std::move(call), kResetDefaultSettings,
                             [slave](CallCtx& ctx) { return write_body(ctx, slave, kResetSettings, kResetMagic); });
}

}  // namespace dvr::zorel
