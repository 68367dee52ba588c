// The job of a hand call: runs a core operation and turns its failure into the RuntimeError
// that the call's future raises. Broken invariants (Panic) pass through to the bridge,
// which completes the future with its crash exception.
#pragma once

#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "glue/bridge.hpp"
#include "modbus/modbus_ctx.hpp"

namespace dvr::py {

template <class T>
asio::awaitable<T> hand_job(modbus::Task<T> operation) {
  Result<T> result = co_await std::move(operation);
  if (!result) throw JobFailure{PyExc_RuntimeError, result.error().full()};
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace dvr::py
