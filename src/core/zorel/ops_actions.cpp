// Action sequences: read a stored sequence back, write a new one, run one. Each procedure is
// bracketed by start and finish commands and moves one item per request through a fixed
// 20-register window.
#include "zorel/api.hpp"
#include "zorel/config.hpp"
#include "zorel/convert.hpp"
#include "zorel/registers.hpp"

namespace dvr::zorel {
namespace {

constexpr uint16_t kActionNum = addr(RegisterAddressV1::ActionNum);
constexpr uint16_t kActionData = addr(RegisterAddressV1::ActionData);
constexpr uint16_t kRowWords = static_cast<uint16_t>(kActionRowWords);

// The transfer reads no configuration: it runs under every firmware type.
constexpr Operation kGetActionSequence{"Error getting action sequence item: ", Firmware::Modbus};
constexpr Operation kTransferActionSequence{"Error transferring action sequence: ", Firmware::Any};
constexpr Operation kRunActionSequence{"Error running action sequence: ", Firmware::Modbus};

// One item block: index (low byte), duration, six positions, six speeds, six strengths.
ActionSequenceItem item_of(const std::vector<uint16_t>& w) {
  ActionSequenceItem item;
  item.index = low_byte(w[0]);
  item.duration = w[1];
  for (std::size_t f = 0; f < 6; ++f) {
    item.positions.push_back(w[2 + f]);
    item.speeds.push_back(as_signed(w[8 + f]));
    item.strengths.push_back(as_signed(w[14 + f]));
  }
  return item;
}

Task<ActionSequence> get_body(CallCtx& ctx, uint8_t slave, ActionSequenceId id) {
  DVR_TRY(started, set_action_cmd(ctx, slave, ActionCmd::ReadStart, id));
  DVR_TRY(count, ctx.read_holding_register_for_slave(slave, kActionNum));
  ActionSequence sequence{id, {}};
  // The item count is the low byte; the high byte is not part of it.
  for (uint8_t n = low_byte(*count), i = 0; i < n; ++i) {
    DVR_TRY(block, ctx.read_holding_registers_for_slave(slave, kActionData, kRowWords));
    // A short block cannot be cut into an item: a failure like any other, no ReadFinish.
    if (block->size() < kRowWords)
      co_return fail(fmt::format("get_action_sequence: invalid values length, {}", block->size()));
    sequence.data.push_back(item_of(*block));
  }
  DVR_TRY(finished, set_action_cmd(ctx, slave, ActionCmd::ReadFinish, id));
  co_return sequence;
}

Task<void> transfer_body(CallCtx& ctx, uint8_t slave, ActionSequenceId id, std::vector<ActionRow> rows) {
  DVR_TRY(started, set_action_cmd(ctx, slave, ActionCmd::SetStart, id));
  const auto count = static_cast<uint16_t>(rows.size());  // modulo 65536, as the register holds it
  DVR_INFO(kApiTarget, "transfer_action_sequence len: {}, {}", count, enum_name(id));
  DVR_TRY(counted, ctx.write_single_register_for_slave(slave, kActionNum, count));
  for (const ActionRow& row : rows) {
    DVR_TRY(written, ctx.write_multiple_registers(slave, kActionData, row));
  }
  co_return co_await set_action_cmd(ctx, slave, ActionCmd::SetFinish, id);
}

}  // namespace

Task<ActionSequence> get_action_sequence(CallPlaces call, uint8_t slave, ActionSequenceId action_id) {
  return run_operation<ActionSequence>(std::move(call), kGetActionSequence,
                                       [=](CallCtx& ctx) { return get_body(ctx, slave, action_id); });
}

Task<void> transfer_action_sequence(CallPlaces call, uint8_t slave, ActionSequenceId action_id,
                                    std::vector<ActionRow> sequences) {
  return run_operation<void>(std::move(call), kTransferActionSequence,
                             [slave, action_id, rows = std::move(sequences)](CallCtx& ctx) mutable {
                               return transfer_body(ctx, slave, action_id, std::move(rows));
                             });
}

Task<void> run_action_sequence(CallPlaces call, uint8_t slave, ActionSequenceId action_id) {
  return run_operation<void>(std::move(call), kRunActionSequence, [=](CallCtx& ctx) {
    DVR_INFO(kApiTarget, "run_action_sequence: {}", enum_name(action_id));
    return set_action_cmd(ctx, slave, ActionCmd::Run, action_id);
  });
}

}  // namespace dvr::zorel
