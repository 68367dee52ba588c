// The timer facility: one context, one background thread, sleeps that resume their caller.
#include "utils/timer.hpp"

#include <limits>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/process.hpp"

namespace dvr::utils {

namespace {

struct TimerFacility {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread{[this] {
    OwnThreadMark mark;
    context.run();
  }};

  ~TimerFacility() {
    context.stop();
    thread.join();
  }
};

}  // namespace

asio::io_context& timer_context() {
  // Never destroyed: sleeps may be pending on worker threads while the process exits, and
  // joining the thread from a static destructor could wait for them. Built once per process
  // (first users that race wait for one facility, since a second would own a second thread),
  // and a forked child, which has no copy of the thread, starts its own.
  static auto* facility = new PerProcess<TimerFacility>();
  return facility->get().context;
}

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(timer_context());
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
