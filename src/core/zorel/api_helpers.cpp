// Commands several operations share: text reads, the timed finger move, reboot, action commands,
// and the checked write of the per-finger lists.
#include "zorel/api.hpp"

#include "zorel/config.hpp"
#include "zorel/convert.hpp"
#include "zorel/registers.hpp"

namespace dvr::zorel {

Task<void> write_finger_list(CallCtx& ctx, uint8_t slave, uint16_t address, std::vector<uint16_t> values,
                             std::string_view name) {
  if (values.empty() || values.size() > kFingerCount) co_return fail(fmt::format("invalid {} length", name));
  co_return co_await ctx.write_multiple_registers(slave, address, values);
}

Task<std::string> read_input_string_for_slave(CallCtx& ctx, uint8_t slave, uint16_t address, uint16_t count) {
  auto words = co_await ctx.read_input_registers_for_slave(slave, address, count);
  if (!words) co_return std::unexpected(std::move(words.error()));
  co_return registers_to_string(*words);
}

Task<void> set_finger_position(CallCtx& ctx, uint8_t slave, FingerId finger, uint16_t position,
                               uint16_t milliseconds) {
  assert_is_modbus_v2();
  DVR_DEBUG(kApiTarget, "set_finger_position, finger: {}, position: {}, milliseconds: {}ms", enum_name(finger),
            position, milliseconds);
  const uint16_t words[] = {finger_index(finger), position, milliseconds};
  co_return co_await ctx.write_multiple_registers(slave, addr(RegisterAddressV2::PositionAndTimeSingle), words);
}

Task<void> send_reboot_command(CallCtx& ctx, uint8_t slave) {
  assert_is_modbus();
  DVR_WARN(kApiTarget, "send reboot command");
  // 1009 is written once, without retry; an exception reply counts as success.
  co_return co_await ctx.write_single_register_for_slave(slave, addr(RegisterAddressV1::SetReboot), 1);
}

Task<void> set_action_cmd(CallCtx& ctx, uint8_t slave, ActionCmd command, ActionSequenceId sequence) {
  DVR_DEBUG(kApiTarget, "Slave[{}], set_action_cmd: {}, {}", slave, enum_name(command), enum_name(sequence));
  // The command in the high byte, the sequence id in the low byte.
  const auto word = static_cast<uint16_t>(enum_number(command) * 256 + enum_number(sequence));
  co_return co_await ctx.write_single_register_for_slave(slave, addr(RegisterAddressV1::ActionCmd), word);
}

}  // namespace dvr::zorel
