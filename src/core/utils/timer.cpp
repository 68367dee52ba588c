// The timer facility: a one-thread runtime that watches timers, sleeps that resume their caller.
#include "utils/timer.hpp"

#include <limits>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/runtime.hpp"

namespace dvr::utils {

asio::any_io_executor timer_executor() { return timer_runtime_cell().executor(); }

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(timer_executor());
  timer.expires_after(duration);
  // use_awaitable resumes the coroutine through its own executor, not the timer thread's.
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> sleep_secs(uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  // Saturate well below the clock's limit so that "now + duration" cannot overflow.
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()) / 2;
  const auto wait = seconds >= static_cast<uint64_t>(limit.count()) ? limit : std::chrono::seconds(seconds);
  co_return co_await sleep_for(std::chrono::duration_cast<Clock::duration>(wait));
}

}  // namespace dvr::utils
