// The frame every hand operation runs in: client lock, firmware check, the line's turn, body,
// failure label.
//
// An operation is one row of data (its failure label and firmware requirement) and a short
// coroutine over the context as its call holds it (its register accesses and conversions):
//
//   constexpr Operation kGetSkuType{"Error getting sku type: ", Firmware::Modbus};
//   Task<SkuType> get_sku_type(CallPlaces call, uint8_t slave) {
//     return run_operation<SkuType>(std::move(call), kGetSkuType,
//                                   [slave](CallCtx& ctx) { return sku_type_body(ctx, slave); });
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "modbus/modbus_ctx.hpp"
#include "utils/log.hpp"
#include "zorel/config.hpp"

namespace dvr::zorel {

using modbus::CallCtx;
using modbus::CallPlaces;
using modbus::ModbusCtx;
using modbus::SharedModbusCtx;
using modbus::Task;

inline constexpr const char* kClientTarget = "do_vereva_riv::python::zorel::modbus_client";

inline asio::awaitable<bool> job_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// What an operation asks of the configured firmware type before it touches the hand.
enum class Firmware {
  Any,       // no check (the operation or its helper checks for itself)
  Modbus,    // assert_is_modbus
  ModbusV1,  // assert_is_modbus_v1
  ModbusV2,  // assert_is_modbus_v2
};

// Inside a body: awaits `expr` into `var`, and ends the body with its error when it failed.
#define DVR_TRY(var, expr)   \
  auto var = co_await(expr); \
  if (!var) co_return std::unexpected(std::move(var.error()))

struct Operation {
  std::string_view label;  // failure label, ends in ": "
  Firmware firmware;
};

// A failed check is a broken invariant (Panic) of the running job.
inline void check_firmware(Firmware firmware) {
  switch (firmware) {
    case Firmware::Any: return;
    case Firmware::Modbus: return assert_is_modbus();
    case Firmware::ModbusV1: return assert_is_modbus_v1();
    case Firmware::ModbusV2: return assert_is_modbus_v2();
  }
}

// Claims the client's mutex at the call's place (cancellable while waiting), checks the
// firmware type, claims the line's turn at the call's place and holds it from the body's
// first request to its last (so the calls of every client of a line reach the wire in the
// order they were made), runs `body(ctx)` with the context and that turn, and gives both
// back however the body ends. On a closed port the line's place is given up at once and the
// body's requests fail at once. A failure becomes the label followed by the error's full
// text, logged at info under the client's target. A broken invariant (Panic) passes through,
// both released. A cancelled job ends with kCancelledText and logs nothing.
template <class T, class Body>
Task<T> run_operation(CallPlaces call, Operation op, Body body) {
  utils::AsyncMutex::Guard hold = co_await call.claim_client();
  if (!hold.owns_lock()) co_return fail(modbus::kCancelledText);
  if (co_await job_cancelled()) co_return fail(modbus::kCancelledText);
  check_firmware(op.firmware);
  std::optional<serial::LineTurn> line = co_await call.claim_line();
  if (!line) co_return fail(modbus::kCancelledText);
  CallCtx ctx(call.ctx(), std::move(*line));

  Result<T> result = co_await body(ctx);
  if (!result) {
    if (co_await job_cancelled()) co_return result;
    std::string text = std::string(op.label) + result.error().full();
    DVR_INFO(kClientTarget, "{}", text);
    co_return fail(std::move(text));
  }
  co_return result;
}

}  // namespace dvr::zorel
