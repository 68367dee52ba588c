// Finger limit and protection operations of V2 hands: position, speed and current limits,
// protection currents, the thumb auxiliary lock current and the finger unit mode.
#include "zorel/api.hpp"
#include "zorel/config.hpp"
#include "zorel/convert.hpp"
#include "zorel/registers.hpp"

namespace dvr::zorel {
namespace {

// The first of the per-finger protection registers. The finger index is added to it for reading
// and writing alike, whereas a limit has separate registers for the two directions.
constexpr uint16_t kProtectCurrent = addr(RegisterAddressV2::ThumbFlexCurrent);
// One register without a finger offset, read and written at the same address.
constexpr uint16_t kLockCurrent = addr(RegisterAddressV2::ThumbAuxLockCurrent);
constexpr uint16_t kUnitMode = addr(RegisterAddressV2::UnitMode);

// A limit is set by a two-word command at its setting register ([finger index, value]) and
// read back from a six-register block, one per finger, at its read register.
struct Limit {
  std::string_view name;   // as the log records name the limit ("min_position")
  std::string_view value;  // the value's name in the setter's record ("position")
  // The same address for every finger: the finger travels as the first word of the command.
  uint16_t set_register;
  // The start of the block. The finger index is added to it, so index 0 reads this register and
  // index 3 the one three further on.
  uint16_t read_register;
  // get and set are handed to run_operation, so each row carries the failure label and firmware
  // check for both of its directions.
  Operation get;
  Operation set;
};

// The two names build the log records: this row gives "get_finger_min_position" when reading, and
// a setter called with 100 logs "set_finger_min_position" followed by the finger and "position:
// 100". A further limit takes one more row and a pair of thin functions like those below.
constexpr Limit kMinPosition{"min_position",
                             "position",
                             addr(RegisterAddressV2::FingerMinPosition),
                             addr(RegisterAddressV2::FingerMinPositionRead),
                             {"Error getting finger min position: ", Firmware::ModbusV2},
                             {"Error setting finger min position: ", Firmware::ModbusV2}};
// Shares the value name "position" with the row above, so only the first name tells the two limits
// apart in the log.
constexpr Limit kMaxPosition{"max_position",
                             "position",
                             addr(RegisterAddressV2::FingerMaxPosition),
                             addr(RegisterAddressV2::FingerMaxPositionRead),
                             {"Error getting finger max position: ", Firmware::ModbusV2},
                             {"Error setting finger max position: ", Firmware::ModbusV2}};
constexpr Limit kMaxSpeed{"max_speed",
                          "speed",
                          addr(RegisterAddressV2::FingerMaxSpeed),
                          addr(RegisterAddressV2::FingerMaxSpeedRead),
                          {"Error getting finger max speed: ", Firmware::ModbusV2},
                          {"Error setting finger max speed: ", Firmware::ModbusV2}};
constexpr Limit kMaxCurrent{"max_current",
                            "current",
                            addr(RegisterAddressV2::FingerMaxCurrent),
                            addr(RegisterAddressV2::FingerMaxCurrentRead),
                            {"Error getting finger max current: ", Firmware::ModbusV2},
                            {"Error setting finger max current: ", Firmware::ModbusV2}};

constexpr Operation kGetProtectCurrent{"Error getting finger protected current: ", Firmware::ModbusV2};
constexpr Operation kSetProtectCurrent{"Error setting finger protected current: ", Firmware::ModbusV2};
constexpr Operation kGetLockCurrent{"Error getting thumb aux lock current: ", Firmware::ModbusV2};
constexpr Operation kSetLockCurrent{"Error setting thumb aux lock current: ", Firmware::ModbusV2};
constexpr Operation kGetUnitMode{"Error getting finger unit mode: ", Firmware::ModbusV2};
constexpr Operation kSetUnitMode{"Error setting finger unit mode: ", Firmware::ModbusV2};

// Returns the register's whole 16-bit word unchanged, where unit_mode_body decodes its word. It
// serves the limits, the protection currents and the lock current. An error passes through without
// a label, which run_operation adds.
Task<uint16_t> read_body(CallCtx& ctx, uint8_t slave, uint16_t address) {
  co_return co_await ctx.read_holding_register_for_slave(slave, address);
}

// The limit is held by reference while the operation waits for the client and the line, so it must
// outlive the returned task; one built on a caller's stack would not. The slave id and the finger
// are copied.
Task<uint16_t> get_limit(CallPlaces call, uint8_t slave, FingerId finger, const Limit& limit) {
  return run_operation<uint16_t>(std::move(call), limit.get, [slave, finger, &limit](CallCtx& ctx) {
    // Logged when the body starts, so the record shows when the call got its turn, not when it was
    // made. A call cancelled while waiting leaves no such record.
    DVR_DEBUG(kApiTarget, "get_finger_{}: {}", limit.name, enum_name(finger));
    return read_body(ctx, slave, static_cast<uint16_t>(limit.read_register + finger_index(finger)));
  });
}

Task<void> set_limit_body(CallCtx& ctx, uint8_t slave, FingerId finger, uint16_t value, const Limit& limit) {
  DVR_DEBUG(kApiTarget, "set_finger_{}: {}, {}: {}", limit.name, enum_name(finger), limit.value, value);
  // Finger and value go out together in one request: a value of 500 for index 2 is sent as the
  // words 2, 500. The array lives in this coroutine's frame until the awaited write has ended.
  // Built in a plain lambda that only returns the write's task, it would be gone before the write
  // ran.
  const uint16_t words[] = {finger_index(finger), value};
  co_return co_await ctx.write_multiple_registers(slave, limit.set_register, words);
}

Task<void> set_limit(CallPlaces call, uint8_t slave, FingerId finger, uint16_t value, const Limit& limit) {
  return run_operation<void>(std::move(call), limit.set, [slave, finger, value, &limit](CallCtx& ctx) {
    return set_limit_body(ctx, slave, finger, value, limit);
  });
}

Task<FingerUnitMode> unit_mode_body(CallCtx& ctx, uint8_t slave) {
  DVR_TRY(word, ctx.read_holding_register_for_slave(slave, kUnitMode));
  // Only the low byte counts: 256 reads as Normalized, 257 as Physical.
  const FingerUnitMode mode = enum_from_low_byte<FingerUnitMode>(*word);
  // Logged after the read because the mode is known only then. The other getters in this group log
  // before their request.
  DVR_DEBUG(kApiTarget, "get_finger_unit_mode: {}", enum_name(mode));
  co_return mode;
}

// For settings whose address alone names the target: one finger's protection current, the lock
// current and the unit mode. A limit needs the two words of set_limit_body instead.
Task<void> write_body(CallCtx& ctx, uint8_t slave, uint16_t address, uint16_t value) {
  co_return co_await ctx.write_single_register_for_slave(slave, address, value);
}

}  // namespace

// The Limit rows are constants with static storage, so the bodies may keep references to them.
Task<uint16_t> get_finger_min_position(CallPlaces call, uint8_t slave, FingerId finger_id) {
  // Reads from the row's read register plus the finger index, not from the register that
  // set_finger_min_position writes to.
  return get_limit(std::move(call), slave, finger_id, kMinPosition);
}
Task<uint16_t> get_finger_max_position(CallPlaces call, uint8_t slave, FingerId finger_id) {
  return get_limit(std::move(call), slave, finger_id, kMaxPosition);
}
Task<uint16_t> get_finger_max_speed(CallPlaces call, uint8_t slave, FingerId finger_id) {
  return get_limit(std::move(call), slave, finger_id, kMaxSpeed);
}
Task<uint16_t> get_finger_max_current(CallPlaces call, uint8_t slave, FingerId finger_id) {
  return get_limit(std::move(call), slave, finger_id, kMaxCurrent);
}

Task<void> set_finger_min_position(CallPlaces call, uint8_t slave, FingerId finger_id, uint16_t position) {
  // The value is sent as given and is not compared with the maximum position, which is a separate
  // limit with its own request.
  return set_limit(std::move(call), slave, finger_id, position, kMinPosition);
}
Task<void> set_finger_max_position(CallPlaces call, uint8_t slave, FingerId finger_id, uint16_t position) {
  return set_limit(std::move(call), slave, finger_id, position, kMaxPosition);
}
Task<void> set_finger_max_speed(CallPlaces call, uint8_t slave, FingerId finger_id, uint16_t speed) {
  return set_limit(std::move(call), slave, finger_id, speed, kMaxSpeed);
}
Task<void> set_finger_max_current(CallPlaces call, uint8_t slave, FingerId finger_id, uint16_t current) {
  // Not the same setting as the protection current: this one is a two-word command, while
  // set_finger_protect_current writes one register chosen by the finger.
  return set_limit(std::move(call), slave, finger_id, current, kMaxCurrent);
}

Task<uint16_t> get_finger_protect_current(CallPlaces call, uint8_t slave, FingerId finger_id) {
  return run_operation<uint16_t>(std::move(call), kGetProtectCurrent, [slave, finger_id](CallCtx& ctx) {
    // Index 0 gives kProtectCurrent itself and index 5 gives kProtectCurrent + 5. The addition is
    // done in int, so the result is cast back to a 16-bit address.
    const auto address = static_cast<uint16_t>(kProtectCurrent + finger_index(finger_id));
    DVR_DEBUG(kApiTarget, "get_finger_protect_current: {}, addr: {}", enum_name(finger_id), address);
    return read_body(ctx, slave, address);
  });
}

Task<void> set_finger_protect_current(CallPlaces call, uint8_t slave, FingerId finger_id, uint16_t current) {
  return run_operation<void>(std::move(call), kSetProtectCurrent, [slave, finger_id, current](CallCtx& ctx) {
    // Must stay the same calculation as in get_finger_protect_current, or a current written for
    // one finger would be read back for another.
    const auto address = static_cast<uint16_t>(kProtectCurrent + finger_index(finger_id));
    DVR_DEBUG(kApiTarget, "set_finger_protect_current, finger: {}, addr: {}, protected_current: {}",
              enum_name(finger_id), address, current);
    return write_body(ctx, slave, address, current);
  });
}

Task<uint16_t> get_thumb_aux_lock_current(CallPlaces call, uint8_t slave) {
  return run_operation<uint16_t>(std::move(call), kGetLockCurrent, [slave](CallCtx& ctx) {
    DVR_DEBUG(kApiTarget, "get_finger_protect_current, addr: {}", kLockCurrent);
    // Uses the constant address as it is, since there is no finger to choose.
    return read_body(ctx, slave, kLockCurrent);
  });
}

Task<void> set_thumb_aux_lock_current(CallPlaces call, uint8_t slave, uint16_t lock_current) {
  return run_operation<void>(std::move(call), kSetLockCurrent, [slave, lock_current](CallCtx& ctx) {
    DVR_DEBUG(kApiTarget, "set_finger_protect_current, addr: {}, lock_current: {}", kLockCurrent, lock_current);
    return write_body(ctx, slave, kLockCurrent, lock_current);
  });
}

Task<FingerUnitMode> get_finger_unit_mode(CallPlaces call, uint8_t slave) {
  return run_operation<FingerUnitMode>(std::move(call), kGetUnitMode,
                                       [slave](CallCtx& ctx) { return unit_mode_body(ctx, slave); });
}

Task<void> set_finger_unit_mode(CallPlaces call, uint8_t slave, FingerUnitMode mode) {
  return run_operation<void>(std::move(call), kSetUnitMode, [slave, mode](CallCtx& ctx) {
    DVR_DEBUG(kApiTarget, "set_finger_unit_mode: {}", enum_name(mode));
    // The enum's number is written as a whole word: Physical goes out as 1, and
    // get_finger_unit_mode decodes the low byte of that word back to Physical.
    return write_body(ctx, slave, kUnitMode, enum_number(mode));
  });
}

}  // namespace dvr::zorel
