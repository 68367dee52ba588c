// The timer facility of the firmware update: sleeps on a timer context of its own, driven by
// one background thread started on first use.
//
// The waiting coroutine is resumed on its own executor; only the timer's expiry is watched by
// the facility's thread. A sleep is cancellable through the coroutine's cancellation state.
#pragma once

#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>

namespace dvr::utils {

// The executor of the facility's thread, started on first use (per process); it runs until
// the library's runtimes end.
asio::any_io_executor timer_executor();

// Waits `duration`. Returns false when the wait was cancelled.
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration);

// Waits `seconds` whole seconds; a count beyond the clock's range waits as long as the clock
// can express (the wait stays cancellable).
asio::awaitable<bool> sleep_secs(uint64_t seconds);

}  // namespace dvr::utils
