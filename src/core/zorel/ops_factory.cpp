// Factory operations: the hand's key, serial number and model, and the V1 stall-duration,
// stall-current and finger-PWM tables. One request each.
#include <span>

#include "zorel/api.hpp"
#include "zorel/config.hpp"
#include "zorel/convert.hpp"
#include "zorel/registers.hpp"

namespace dvr::zorel {
namespace {

constexpr uint16_t kSkuType = addr(RegisterAddressV1::SkuType);
// The key and the serial number share one path, write_text_body, and differ only in the address
// they hand it.
constexpr uint16_t kFactoryKey = addr(RegisterAddressV1::SetFactoryKey);
// The register the serial number is written to. Reading it back uses another one, GetSn, which is
// read as input registers.
constexpr uint16_t kSn = addr(RegisterAddressV1::SetSn);
constexpr uint16_t kStallDuration = addr(RegisterAddressV1::StallDuration);
// This base and kStallCurrentBase are the addresses of the first level's table only. Any access
// for a given level has to go through level_table, which adds that level's offset.
constexpr uint16_t kPwmBase = addr(RegisterAddressV1::PwmSmall);
constexpr uint16_t kStallCurrentBase = addr(RegisterAddressV1::StallCurrentSmall);
// Both the length of one table and the distance between the tables of neighbouring levels, so a
// change here moves the addresses from level_table as well as the size of each read.
constexpr uint16_t kTableWords = 6;
// A text field is ten registers: at most 20 bytes.
constexpr std::size_t kTextBytes = 20;

constexpr Operation kSetKey{"Error setting key: ", Firmware::Modbus};
constexpr Operation kSetSn{"Error setting sn: ", Firmware::Modbus};
constexpr Operation kSetSkuType{"Error setting sku type: ", Firmware::Modbus};
// The tables below sit at addresses from the V1 register map, so their rows ask for V1 firmware.
// The check runs before the line's turn is claimed, so a mismatch sends no request.
constexpr Operation kGetStallDurations{"Error getting stall durations: ", Firmware::ModbusV1};
constexpr Operation kSetStallDurations{"Error setting stall durations: ", Firmware::ModbusV1};
constexpr Operation kGetStallCurrents{"Error getting stall currents: ", Firmware::ModbusV1};
// The same label as set_finger_currents.
constexpr Operation kSetStallCurrents{"Error setting finger currents: ", Firmware::ModbusV1};
constexpr Operation kGetFingerPwms{"Error getting finger pwms: ", Firmware::ModbusV1};
constexpr Operation kSetFingerPwms{"Error setting finger pwms: ", Firmware::ModbusV1};

// The table of a force level: six registers per level from the table's base (Small first).
uint16_t level_table(uint16_t base, ForceLevel level) {
  // Level numbers start at 1, hence the subtraction: number 1 gives the base itself, 2 gives base
  // + 6 and 3 gives base + 12. The sum is computed in a wider type and cast back to a 16-bit
  // address.
  return static_cast<uint16_t>(base + (enum_number(level) - 1) * kTableWords);
}

// The list holds as many entries as the reply does.
Task<std::vector<uint16_t>> read_table(CallCtx& ctx, uint8_t slave, uint16_t address) {
  // A failed read leaves the body here with its error, so the list below is moved out only when
  // there is a reply.
  DVR_TRY(words, ctx.read_holding_registers_for_slave(slave, address, kTableWords));
  co_return std::move(*words);
}

// The list is taken by value so that it lives in this coroutine's frame until the awaited write
// has ended. That lets write_text_body pass a temporary.
Task<void> write_table(CallCtx& ctx, uint8_t slave, uint16_t address, std::vector<uint16_t> values) {
  co_return co_await ctx.write_multiple_registers(slave, address, values);
}

// A text longer than its ten registers would spill into the registers after the field (the
// key into the serial number), so it is refused before anything is written.
Task<void> write_text_body(CallCtx& ctx, uint8_t slave, uint16_t address, std::string text) {
  // The limit counts bytes, not characters: 20 bytes pass and 21 are refused, and a non-ASCII
  // character in UTF-8 takes two or more. The check is part of the body, so a text that is too
  // long still waits for the client and the line before it fails, and its message gets the
  // operation's label in front.
  if (text.size() > kTextBytes)
    co_return fail(fmt::format("text of {} bytes exceeds the {} bytes of its registers", text.size(), kTextBytes));
  // The span covers the text's bytes without the terminating zero. write_table receives a list of
  // registers of its own, not a view of the text.
  co_return co_await write_table(ctx, slave, address,
                                 bytes_to_registers(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

}  // namespace

Task<void> factory_set_key(CallPlaces call, uint8_t slave, std::string key) {
  // The lambda is mutable so that it can move the key out of its capture. The capture is spent
  // afterwards, which is fine because run_operation calls a body at most once.
  return run_operation<void>(std::move(call), kSetKey, [slave, key = std::move(key)](CallCtx& ctx) mutable {
    return write_text_body(ctx, slave, kFactoryKey, std::move(key));
  });
}

Task<void> factory_set_device_sn(CallPlaces call, uint8_t slave, std::string sn) {
  return run_operation<void>(std::move(call), kSetSn, [slave, sn = std::move(sn)](CallCtx& ctx) mutable {
    return write_text_body(ctx, slave, kSn, std::move(sn));
  });
}

Task<void> factory_set_sku_type(CallPlaces call, uint8_t slave, SkuType sku_type) {
  return run_operation<void>(std::move(call), kSetSkuType, [=](CallCtx& ctx) {
    // A single write needs no coroutine of its own: the lambda returns the context's task and
    // run_operation awaits it.
    return ctx.write_single_register_for_slave(slave, kSkuType, enum_number(sku_type));
  });
}

Task<std::vector<uint16_t>> factory_get_stall_durations(CallPlaces call, uint8_t slave) {
  // Stall durations have one table rather than one per force level, so the base address is used
  // without level_table.
  return run_operation<std::vector<uint16_t>>(std::move(call), kGetStallDurations,
                                              [=](CallCtx& ctx) { return read_table(ctx, slave, kStallDuration); });
}

Task<void> factory_set_stall_durations(CallPlaces call, uint8_t slave, std::vector<uint16_t> durations) {
  return run_operation<void>(std::move(call), kSetStallDurations,
                             [slave, durations = std::move(durations)](CallCtx& ctx) mutable {
                               return write_finger_list(ctx, slave, kStallDuration, std::move(durations),
                                                         "durations");
                             });
}

Task<std::vector<uint16_t>> factory_get_stall_currents(CallPlaces call, uint8_t slave, ForceLevel level) {
  return run_operation<std::vector<uint16_t>>(std::move(call), kGetStallCurrents, [=](CallCtx& ctx) {
    return read_table(ctx, slave, level_table(kStallCurrentBase, level));
  });
}

Task<void> factory_set_stall_currents(CallPlaces call, uint8_t slave, ForceLevel level,
                                      std::vector<uint16_t> currents) {
  return run_operation<void>(std::move(call), kSetStallCurrents,
                             [slave, level, currents = std::move(currents)](CallCtx& ctx) mutable {
                               // The same level selects the same address here as in
                               // factory_get_stall_currents, so a table that was written is read
                               // back with the level it was written for.
                               return write_finger_list(ctx, slave, level_table(kStallCurrentBase, level),
                                                         std::move(currents), "currents");
                             });
}

Task<std::vector<uint16_t>> factory_get_finger_pwms(CallPlaces call, uint8_t slave, ForceLevel level) {
  return run_operation<std::vector<uint16_t>>(std::move(call), kGetFingerPwms, [=](CallCtx& ctx) {
    return read_table(ctx, slave, level_table(kPwmBase, level));
  });
}

Task<void> factory_set_finger_pwms(CallPlaces call, uint8_t slave, ForceLevel level, std::vector<uint16_t> pwms) {
  return run_operation<void>(std::move(call), kSetFingerPwms,
                             [slave, level, pwms = std::move(pwms)](CallCtx& ctx) mutable {
                               // Follows the path of the stall currents from another base: for
                               // level number 2 the address is kPwmBase + 6.
                               return write_finger_list(ctx, slave, level_table(kPwmBase, level), std::move(pwms),
                                                         "pwms");
                             });
}

}  // namespace dvr::zorel
