// The frame every hand operation runs in: client lock, body, failure label and record.
//
// An operation is a short coroutine over the context (firmware check first, then its
// register accesses and conversions) plus one call of run_operation with its label:
//
//   Task<SkuType> get_sku_type(SharedModbusCtx shared, uint8_t slave) {
//     return run_operation<SkuType>(std::move(shared), "Error getting sku type: ",
//                                   [slave](ModbusCtx& ctx) { return sku_type_body(ctx, slave); });
//   }
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "modbus/modbus_ctx.hpp"
#include "utils/log.hpp"

namespace dvr::zorel {

using modbus::ModbusCtx;
using modbus::SharedModbusCtx;
using modbus::Task;

inline constexpr const char* kClientTarget = "do_vereva_riv::python::zorel::modbus_client";

inline asio::awaitable<bool> job_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Waits for the client's mutex (in the order of asking; cancellable while waiting), runs
// `body(ctx)` holding it, and releases it however the body ends. A failure becomes the
// label followed by the error's full text, logged at info under the client's target. A
// broken invariant (Panic) thrown by the body passes through, the mutex released. A
// cancelled job ends with kCancelledText and logs nothing.
template <class T, class Body>
Task<T> run_operation(SharedModbusCtx shared, std::string_view label, Body body) {
  auto [ec] = co_await shared->mutex.async_lock(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(modbus::kCancelledText);
  utils::AsyncMutex::Guard hold(shared->mutex);
  if (co_await job_cancelled()) co_return fail(modbus::kCancelledText);

  Result<T> result = co_await body(shared->ctx);
  if (!result) {
    if (co_await job_cancelled()) co_return result;
    std::string text = std::string(label) + result.error().full();
    DVR_INFO(kClientTarget, "{}", text);
    co_return fail(std::move(text));
  }
  co_return result;
}

}  // namespace dvr::zorel
