// Finger motion commands: target positions (with durations or speeds), speeds, currents and
// PWM drive, for one finger or all six; each is exactly one write request.
#include <fmt/ranges.h>

#include "zorel/api.hpp"
#include "zorel/config.hpp"
#include "zorel/convert.hpp"
#include "zorel/registers.hpp"

namespace dvr::zorel {
namespace {

// V2 packs two positions into one register, a byte each.
constexpr uint16_t kMaxPackedPosition = 255;

// The operations: failure label and firmware requirement. The V1-or-V2 commands assert a
// register firmware and then choose their form; set_finger_position_with_millis leaves its
// check to the shared timed-move command.
constexpr Operation kSetFingerPosition{"Error setting finger position: ", Firmware::Modbus};
constexpr Operation kSetFingerPositionWithMillis{"Error setting finger position_with_millis: ", Firmware::Any};
constexpr Operation kSetFingerPositionWithSpeed{"Error setting finger position_with_speed: ", Firmware::ModbusV2};
constexpr Operation kSetFingerPositions{"Error setting finger positions: ", Firmware::Modbus};
constexpr Operation kSetFingerPositionsAndDurations{"Error setting finger positions and durations: ",
                                                    Firmware::ModbusV2};
constexpr Operation kSetFingerPositionsAndSpeeds{"Error setting finger positions and speeds: ", Firmware::ModbusV2};
// The requirement names no single map because set_speed_body and set_speeds_body pick the V1 or V2
// register themselves once the operation runs.
constexpr Operation kSetFingerSpeed{"Error setting finger speed: ", Firmware::Modbus};
constexpr Operation kSetFingerSpeeds{"Error setting finger speeds: ", Firmware::Modbus};
// Current and PWM commands write to V2 addresses and have no V1 form, so these four operations
// demand the V2 map.
constexpr Operation kSetFingerCurrent{"Error setting finger current: ", Firmware::ModbusV2};
constexpr Operation kSetFingerCurrents{"Error setting finger currents: ", Firmware::ModbusV2};
constexpr Operation kSetFingerPwm{"Error setting finger pwm: ", Firmware::ModbusV2};
constexpr Operation kSetFingerPwms{"Error setting finger pwms: ", Firmware::ModbusV2};

// Signed drive values travel as their 16-bit two's complement (-100 is 65436).
std::vector<uint16_t> as_words(const std::vector<int16_t>& values) {
  // The braces select the iterator-range constructor, since iterators cannot be list elements of
  // type uint16_t. Each element converts modulo 65536 on the way, and order and length are kept,
  // so an empty list stays empty.
  return {values.begin(), values.end()};
}
// The conversion is modulo 65536: 100 stays 100 and -1 becomes 65535. No range limit is applied to
// the value here.
uint16_t as_word(int16_t value) { return static_cast<uint16_t>(value); }

Task<void> write_one(CallCtx& ctx, uint8_t slave, uint16_t address, uint16_t value) {
  co_return co_await ctx.write_single_register_for_slave(slave, address, value);
}

// The list is taken by value so that the coroutine frame owns it until the awaited write has
// finished. Callers pass temporaries, braced lists and moved locals, and a reference parameter
// could outlive them.
Task<void> write_many(CallCtx& ctx, uint8_t slave, uint16_t address, std::vector<uint16_t> words) {
  co_return co_await ctx.write_multiple_registers(slave, address, words);
}

// One position goes out in one of two forms. V2 hands over to the timed-move overload that takes a
// CallCtx, so it runs inside the operation already in progress; otherwise the finger's own
// register is written directly.
Task<void> set_position_body(CallCtx& ctx, uint8_t slave, FingerId finger, uint16_t position) {
  DVR_DEBUG(kApiTarget, "set_finger_position, finger: {}, position: {}", enum_name(finger), position);
  // On V2 a plain move is the timed move with one second.
  if (is_modbus_v2()) co_return co_await set_finger_position(ctx, slave, finger, position, 1000);
  // The V1 map has one position register per finger, found by adding the finger index to the base:
  // index 2 writes base + 2. The sum is computed as int, hence the cast back to a 16-bit address.
  co_return co_await write_one(ctx, slave, static_cast<uint16_t>(addr(RegisterAddressV1::Position) + finger_index(finger)),
                               position);
}

// The list form differs by map: off V2 the list goes out one position per register, while V2
// squeezes six positions into three registers. The byte limit therefore applies to the V2 path
// alone; the other path leaves the list to write_finger_list.
Task<void> set_positions_body(CallCtx& ctx, uint8_t slave, std::vector<uint16_t> positions) {
  if (!is_modbus_v2()) {
    // Logging has to come before the next statement, which moves the list away.
    DVR_DEBUG(kApiTarget, "set_finger_positions: [{}]", fmt::join(positions, ", "));
    co_return co_await write_finger_list(ctx, slave, addr(RegisterAddressV1::Position), std::move(positions),
                                         "positions");
  }
  // This test must precede the packing loop, which reads positions[0] to positions[5] without
  // bounds checks. An empty, short or long list ends here and nothing is sent.
  if (positions.size() != kFingerCount) co_return fail("invalid positions length");
  // A position above a byte would spill into its neighbour's byte (or lose its upper bits)
  // and move the wrong finger.
  for (uint16_t p : positions)
    if (p > kMaxPackedPosition) co_return fail(fmt::format("invalid position value: {}", p));
  // Two positions per register, the even finger in the low byte.
  std::vector<uint16_t> words;
  // For positions 10, 20, 30, 40, 50, 60 the words are 10 + 20 * 256 = 5130, 30 + 40 * 256 = 10270
  // and 50 + 60 * 256 = 15410. The plain OR is enough because the range test above guarantees that
  // the two bytes do not overlap.
  for (std::size_t k = 0; k < kFingerCount / 2; ++k)
    words.push_back(static_cast<uint16_t>(positions[2 * k] | (positions[2 * k + 1] << 8)));
  DVR_INFO(kApiTarget, "set_finger_positions, reg_values: [{}]", fmt::join(words, ", "));
  co_return co_await write_many(ctx, slave, addr(RegisterAddressV2::PositionByPercent), std::move(words));
}

// Positions interleaved with a second list by finger: [p0, x0, p1, x1, .. p5, x5].
Task<void> set_pairs_body(CallCtx& ctx, uint8_t slave, std::vector<uint16_t> positions, std::vector<uint16_t> second,
                          std::string_view second_name, uint16_t address) {
  // second_name is a view held across the await, so the text behind it must outlive the call; the
  // callers here pass string literals. It is used for this log line and for the length error.
  DVR_DEBUG(kApiTarget, "set_finger_positions: [{}], {}: [{}]", fmt::join(positions, ", "), second_name,
            fmt::join(second, ", "));
  // Both lengths are tested before the loop indexes the lists, so a mismatch fails without sending
  // a partial command. Position values are not limited to a byte here, because each one travels in
  // a register of its own.
  if (positions.size() != kFingerCount) co_return fail("invalid positions length");
  if (second.size() != kFingerCount) co_return fail(fmt::format("invalid {} length", second_name));
  std::vector<uint16_t> words;
  // Six fingers give twelve words. Positions 10, 20, .. with durations 500, 600, .. start as 10,
  // 500, 20, 600.
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    words.push_back(positions[f]);
    words.push_back(second[f]);
  }
  co_return co_await write_many(ctx, slave, address, std::move(words));
}

// The two maps address a finger differently. V1 selects it by register address and sends the speed
// alone; V2 uses one shared register pair and sends the finger index as data in front of the
// speed.
Task<void> set_speed_body(CallCtx& ctx, uint8_t slave, FingerId finger, int16_t speed) {
  DVR_DEBUG(kApiTarget, "set_finger_speed, finger: {}, speed: {}", enum_name(finger), speed);
  if (is_modbus_v1())
    co_return co_await write_one(ctx, slave, static_cast<uint16_t>(addr(RegisterAddressV1::Speed) + finger_index(finger)),
                                 as_word(speed));
  // The braces matter: they make a two-element list, whereas parentheses would ask for
  // finger_index copies of the speed. The index must stay first, matching the other single-finger
  // V2 commands.
  std::vector<uint16_t> words{finger_index(finger), as_word(speed)};
  co_return co_await write_many(ctx, slave, addr(RegisterAddressV2::SpeedSingle), std::move(words));
}

// Both maps take the same list of signed words, so the base address is the sole difference between
// them. The list keeps its signed type up to the log line, which thus shows -100 rather than
// 65436.
Task<void> set_speeds_body(CallCtx& ctx, uint8_t slave, std::vector<int16_t> speeds) {
  DVR_DEBUG(kApiTarget, "set_finger_speeds: [{}]", fmt::join(speeds, ", "));
  const uint16_t address = is_modbus_v1() ? addr(RegisterAddressV1::Speed) : addr(RegisterAddressV2::Speed);
  co_return co_await write_finger_list(ctx, slave, address, as_words(speeds), "speeds");
}

}  // namespace

// The lambda is not a coroutine itself; it returns the task of set_position_body, whose parameters
// are copied into that coroutine's frame. The body therefore does not depend on the lambda's
// captures after the call.
Task<void> set_finger_position(CallPlaces call, uint8_t slave, FingerId finger_id, uint16_t position) {
  return run_operation<void>(std::move(call), kSetFingerPosition, [=](CallCtx& ctx) {
    return set_position_body(ctx, slave, finger_id, position);
  });
}

Task<void> set_finger_position_with_millis(CallPlaces call, uint8_t slave, FingerId finger_id,
                                           uint16_t position, uint16_t milliseconds) {
  // The nested call picks the overload that takes a CallCtx, not one of the public entry points,
  // so the move runs in this operation's context. Position comes before milliseconds, and as both
  // are uint16_t the compiler would not notice a swap.
  return run_operation<void>(std::move(call), kSetFingerPositionWithMillis, [=](CallCtx& ctx) {
    return set_finger_position(ctx, slave, finger_id, position, milliseconds);
  });
}

Task<void> set_finger_position_with_speed(CallPlaces call, uint8_t slave, FingerId finger_id,
                                          uint16_t position, uint16_t speed) {
  return run_operation<void>(std::move(call), kSetFingerPositionWithSpeed, [=](CallCtx& ctx) {
    DVR_DEBUG(kApiTarget, "set_finger_position, finger: {}, position: {}, speed: {}", enum_name(finger_id), position,
              speed);
    // Three consecutive words form the command: finger index, position, speed. The position has a
    // full register here, so the byte limit of the packed list does not apply.
    return write_many(ctx, slave, addr(RegisterAddressV2::PositionAndSpeedSingle),
                      {finger_index(finger_id), position, speed});
  });
}

Task<void> set_finger_positions(CallPlaces call, uint8_t slave, std::vector<uint16_t> positions) {
  // The lambda is mutable because it moves its captured list into the body. That makes it good for
  // one call: a second one would pass an empty list.
  return run_operation<void>(std::move(call), kSetFingerPositions,
                             [slave, positions = std::move(positions)](CallCtx& ctx) mutable {
                               return set_positions_body(ctx, slave, std::move(positions));
                             });
}

Task<void> set_finger_positions_and_durations(CallPlaces call, uint8_t slave, std::vector<uint16_t> positions,
                                              std::vector<uint16_t> durations) {
  return run_operation<void>(
      std::move(call), kSetFingerPositionsAndDurations,
      [slave, positions = std::move(positions), durations = std::move(durations)](CallCtx& ctx) mutable {
        // The name and the address must change together: "durations" labels the second list in log
        // and errors, while PositionAndTime tells the hand how to read it.
        return set_pairs_body(ctx, slave, std::move(positions), std::move(durations), "durations",
                              addr(RegisterAddressV2::PositionAndTime));
      });
}

Task<void> set_finger_positions_and_speeds(CallPlaces call, uint8_t slave, std::vector<uint16_t> positions,
                                           std::vector<uint16_t> speeds) {
  return run_operation<void>(
      std::move(call), kSetFingerPositionsAndSpeeds,
      [slave, positions = std::move(positions), speeds = std::move(speeds)](CallCtx& ctx) mutable {
        // This is the same interleaved layout as the durations command; the register address alone
        // makes the second value of a pair count as a speed.
        return set_pairs_body(ctx, slave, std::move(positions), std::move(speeds), "speeds",
                              addr(RegisterAddressV2::PositionAndSpeed));
      });
}

Task<void> set_finger_speed(CallPlaces call, uint8_t slave, FingerId finger_id, int16_t speed) {
  return run_operation<void>(std::move(call), kSetFingerSpeed,
                             [=](CallCtx& ctx) { return set_speed_body(ctx, slave, finger_id, speed); });
}

Task<void> set_finger_speeds(CallPlaces call, uint8_t slave, std::vector<int16_t> speeds) {
  return run_operation<void>(std::move(call), kSetFingerSpeeds,
                             [slave, speeds = std::move(speeds)](CallCtx& ctx) mutable {
                               return set_speeds_body(ctx, slave, std::move(speeds));
                             });
}

Task<void> set_finger_current(CallPlaces call, uint8_t slave, FingerId finger_id, int16_t current) {
  return run_operation<void>(std::move(call), kSetFingerCurrent, [=](CallCtx& ctx) {
    DVR_DEBUG(kApiTarget, "set_finger_current: {}, current: {}", enum_name(finger_id), current);
    // The braced list becomes the by-value vector parameter of write_many, so it survives the
    // lambda's return. Index first, then the signed current as a word.
    return write_many(ctx, slave, addr(RegisterAddressV2::CurrentSingle), {finger_index(finger_id), as_word(current)});
  });
}

Task<void> set_finger_currents(CallPlaces call, uint8_t slave, std::vector<int16_t> currents) {
  // Unlike the position lists, the captured currents are read and not moved, since as_words builds
  // a new vector from them. The lambda therefore needs no mutable.
  return run_operation<void>(std::move(call), kSetFingerCurrents,
                             [slave, currents = std::move(currents)](CallCtx& ctx) {
                               DVR_DEBUG(kApiTarget, "set_finger_currents: [{}]", fmt::join(currents, ", "));
                               return write_finger_list(ctx, slave, addr(RegisterAddressV2::Current),
                                                        as_words(currents), "currents");
                             });
}

Task<void> set_finger_pwm(CallPlaces call, uint8_t slave, FingerId finger_id, int16_t pwm) {
  return run_operation<void>(std::move(call), kSetFingerPwm, [=](CallCtx& ctx) {
    DVR_DEBUG(kApiTarget, "set_finger_pwm: {}, pwm: {}", enum_name(finger_id), pwm);
    // Same two-word form as the single current: finger index, then the drive value, so -100 is
    // sent as 65436.
    return write_many(ctx, slave, addr(RegisterAddressV2::PwmSingle), {finger_index(finger_id), as_word(pwm)});
  });
}

Task<void> set_finger_pwms(CallPlaces call, uint8_t slave, std::vector<int16_t> pwms) {
  return run_operation<void>(std::move(call), kSetFingerPwms, [slave, pwms = std::move(pwms)](CallCtx& ctx) {
    DVR_DEBUG(kApiTarget, "set_finger_pwms: [{}]", fmt::join(pwms, ", "));
    // The list goes out in the caller's order, one register per entry from the Pwm base address.
    // Its name is passed along as it is for the speeds and currents.
    return write_finger_list(ctx, slave, addr(RegisterAddressV2::Pwm), as_words(pwms), "pwms");
  });
}

}  // namespace dvr::zorel
