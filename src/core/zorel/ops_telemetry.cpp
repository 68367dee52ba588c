// State and telemetry reads: finger positions, speeds, currents, motor status, button, voltage.
#include <fmt/ranges.h>

#include "zorel/api.hpp"
#include "zorel/config.hpp"
#include "zorel/convert.hpp"
#include "zorel/registers.hpp"

namespace dvr::zorel {
namespace {

// The live-state registers have the same addresses in both maps (the voltage is V1 only).
constexpr uint16_t kPositions = addr(RegisterAddressV1::GetNowPosition);
constexpr uint16_t kSpeeds = addr(RegisterAddressV1::GetNowSpeed);
constexpr uint16_t kCurrents = addr(RegisterAddressV1::GetNowCurrent);
// The status read depends on this block following positions, speeds and currents without a gap, as
// it takes all four in one request from kPositions.
constexpr uint16_t kMotorStates = addr(RegisterAddressV1::GetMotorState);
constexpr uint16_t kVoltage = addr(RegisterAddressV1::GetVoltage);
constexpr uint16_t kButton = addr(RegisterAddressV1::GetButtonStatus);
constexpr uint16_t kFingers = 6;
// Positions, speeds, currents and states of the six fingers in one request.
constexpr uint16_t kMotorStatusWords = 4 * kFingers;

// The operations: failure label and firmware requirement.
constexpr Operation kGetFingerPositions{"Error getting finger positions: ", Firmware::Modbus};
constexpr Operation kGetFingerSpeeds{"Error getting finger speeds: ", Firmware::Modbus};
constexpr Operation kGetFingerCurrents{"Error getting finger currents: ", Firmware::Modbus};
constexpr Operation kGetMotorState{"Error getting motor state: ", Firmware::Modbus};
constexpr Operation kGetMotorStatus{"Error getting finger status: ", Firmware::Modbus};
constexpr Operation kGetButtonEvent{"Error getting button event: ", Firmware::Modbus};
constexpr Operation kGetVoltage{"Error getting voltage level: ", Firmware::ModbusV1};

// The lists hold as many entries as the reply does: no count check.
Task<std::vector<uint16_t>> words_body(CallCtx& ctx, uint8_t slave, uint16_t address) {
  // Six registers are requested, one per finger, and the words are passed on unchanged. Callers
  // that index the list should test its size first.
  auto words = co_await ctx.read_input_registers_for_slave(slave, address, kFingers);
  // Only the error is moved into a new unexpected, so the caller sees the original failure.
  if (!words) co_return std::unexpected(std::move(words.error()));
  co_return std::move(*words);
}

// Same read as words_body, but for quantities that can be negative. The full word is converted
// here, whereas motor_status_body keeps just the low byte of its speeds and currents.
Task<std::vector<int16_t>> signed_body(CallCtx& ctx, uint8_t slave, uint16_t address) {
  auto words = co_await ctx.read_input_registers_for_slave(slave, address, kFingers);
  if (!words) co_return std::unexpected(std::move(words.error()));
  std::vector<int16_t> values;
  // Reserving by the reply's size and not by kFingers keeps the result as long as the reply, so an
  // empty reply gives an empty list.
  values.reserve(words->size());
  for (uint16_t w : *words) values.push_back(as_signed(w));
  co_return values;
}

Task<MotorStatusData> motor_status_body(CallCtx& ctx, uint8_t slave) {
  // One request covers four blocks of six registers, 24 words in all, instead of four separate
  // reads.
  auto words = co_await ctx.read_input_registers_for_slave(slave, kPositions, kMotorStatusWords);
  if (!words) co_return std::unexpected(std::move(words.error()));
  DVR_TRACE(kApiTarget, "get_motor_status, values: [{}]", fmt::join(*words, ", "));
  if (words->size() < kMotorStatusWords)
    co_return fail(fmt::format("get_motor_status: invalid values length, {}", words->size()));
  // Each entry is the low byte of its register; the high byte is dropped.
  MotorStatusData status;
  // The block offsets are 0, 6, 12 and 18, so finger 2 uses words 2, 8, 14 and 20. Speeds and
  // currents pass through int8_t to regain their sign: 0xFF9C has the low byte 0x9C, or 156, which
  // becomes -100. Values outside -128 to 127 do not survive this; get_finger_speeds and
  // get_finger_currents return the wider form.
  for (int i = 0; i < kFingers; ++i) {
    status.positions.push_back(low_byte((*words)[i]));
    status.speeds.push_back(static_cast<int8_t>(low_byte((*words)[kFingers + i])));
    status.currents.push_back(static_cast<int8_t>(low_byte((*words)[2 * kFingers + i])));
    status.states.push_back(MotorStatusData::state_from_number(low_byte((*words)[3 * kFingers + i])));
  }
  co_return status;
}

// The press state is taken from the low byte of a single register; the two zeros in the result are
// fixed fillers and carry no information about when or which button.
Task<ButtonPressEvent> button_body(CallCtx& ctx, uint8_t slave) {
  auto word = co_await ctx.read_input_register_for_slave(slave, kButton);
  if (!word) co_return std::unexpected(std::move(word.error()));
  // No register supplies a timestamp or a button id.
  co_return ButtonPressEvent{0, 0, enum_from_low_byte<PressState>(*word)};
}

Task<uint16_t> voltage_body(CallCtx& ctx, uint8_t slave) {
  DVR_INFO(kApiTarget, "get_voltage");
  auto word = co_await ctx.read_input_register_for_slave(slave, kVoltage);
  // The conditional evaluates one side, so the value is read on success and the error on failure.
  // Both outcomes are logged before the result goes back unchanged.
  DVR_INFO(kApiTarget, "get_voltage: {}", word ? fmt::format("Ok({})", *word) : fmt::format("Err({})", word.error().full()));
  co_return word;
}

}  // namespace

Task<std::vector<uint16_t>> get_finger_positions(CallPlaces call, uint8_t slave) {
  return run_operation<std::vector<uint16_t>>(std::move(call), kGetFingerPositions,
                                              [slave](CallCtx& ctx) { return words_body(ctx, slave, kPositions); });
}

// Speeds and currents share signed_body, while positions and motor states use the unsigned
// words_body.
Task<std::vector<int16_t>> get_finger_speeds(CallPlaces call, uint8_t slave) {
  return run_operation<std::vector<int16_t>>(std::move(call), kGetFingerSpeeds,
                                             [slave](CallCtx& ctx) { return signed_body(ctx, slave, kSpeeds); });
}

Task<std::vector<int16_t>> get_finger_currents(CallPlaces call, uint8_t slave) {
  return run_operation<std::vector<int16_t>>(std::move(call), kGetFingerCurrents,
                                             [slave](CallCtx& ctx) { return signed_body(ctx, slave, kCurrents); });
}

// Returns the state registers as raw numbers. get_motor_status reads the same block but converts
// the low bytes with state_from_number, so the two results have different types.
Task<std::vector<uint16_t>> get_motor_state(CallPlaces call, uint8_t slave) {
  return run_operation<std::vector<uint16_t>>(std::move(call), kGetMotorState,
                                              [slave](CallCtx& ctx) { return words_body(ctx, slave, kMotorStates); });
}

// Suited to callers that need all four quantities together; unlike the single lists, it fails on a
// short reply instead of returning fewer entries.
Task<MotorStatusData> get_motor_status(CallPlaces call, uint8_t slave) {
  return run_operation<MotorStatusData>(std::move(call), kGetMotorStatus,
                                        [slave](CallCtx& ctx) { return motor_status_body(ctx, slave); });
}

Task<ButtonPressEvent> get_button_event(CallPlaces call, uint8_t slave) {
  return run_operation<ButtonPressEvent>(std::move(call), kGetButtonEvent,
                                         [slave](CallCtx& ctx) { return button_body(ctx, slave); });
}

// The voltage register belongs to the V1 map alone, hence the stricter requirement in kGetVoltage.
Task<uint16_t> get_voltage(CallPlaces call, uint8_t slave) {
  return run_operation<uint16_t>(std::move(call), kGetVoltage,
                                 [slave](CallCtx& ctx) { return voltage_body(ctx, slave); });
}

}  // namespace dvr::zorel
