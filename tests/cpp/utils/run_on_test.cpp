// Awaiting work on another executor: values and exceptions come back to the caller on its own
// executor, and a cancellation of the caller reaches the work on the work's executor.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "utils/run_on.hpp"

namespace dvr::utils {
namespace {

using namespace std::chrono_literals;
constexpr auto kTimeout = 10s;

// One io_context served by its own thread.
struct Worker {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
  ~Worker() {
    guard.reset();
    context.stop();
    thread.join();
  }
  bool here() { return context.get_executor().running_in_this_thread(); }
};

// Spawns `task` on `worker` with `signal` as its cancellation slot and waits for its outcome.
template <class T>
T outcome_of(Worker& worker, asio::awaitable<T> task, asio::cancellation_signal& signal) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(worker.context, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [&done](std::exception_ptr e, T value) {
                   if (e) done.set_exception(e);
                   else done.set_value(std::move(value));
                 }));
  if (result.wait_for(kTimeout) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  return result.get();
}

template <class T>
T outcome_of(Worker& worker, asio::awaitable<T> task) {
  asio::cancellation_signal signal;
  return outcome_of(worker, std::move(task), signal);
}

// An operation that completes only when cancelled, with whether its cancellation handler ran
// on `owner`'s thread. `armed` is set once the handler is in place.
asio::awaitable<bool> until_cancelled(Worker& owner, std::promise<void>& armed) {
  auto initiation = [&](auto handler) {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    slot.assign([&owner, handler = std::move(handler)](asio::cancellation_type) mutable {
      bool on_owner = owner.here();
      // Completed later, not from inside the slot's own handler.
      asio::post(owner.context, [handler = std::move(handler), on_owner]() mutable { std::move(handler)(on_owner); });
    });
    armed.set_value();
  };
  // Made in a statement of its own: GCC 12 mishandles lambdas made inside a suspending
  // full-expression.
  auto operation = asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(std::move(initiation),
                                                                                  asio::use_awaitable);
  co_return co_await std::move(operation);
}

TEST(RunOnTest, CancellingTheCallerCancelsTheTaskOnItsOwnExecutor) {
  Worker caller, owner;
  std::promise<void> armed;
  auto armed_future = armed.get_future();
  asio::cancellation_signal signal;
  std::thread canceller([&] {
    ASSERT_EQ(armed_future.wait_for(kTimeout), std::future_status::ready);
    // As a cancelled job is cancelled: the signal is emitted on the caller's executor.
    asio::post(caller.context, [&] { signal.emit(asio::cancellation_type::terminal); });
  });
  auto caller_task = [&]() -> asio::awaitable<bool> {
    bool on_owner = co_await run_on(owner.context.get_executor(), until_cancelled(owner, armed));
    EXPECT_TRUE(caller.here());
    co_return on_owner;
  };
  bool on_owner = outcome_of(caller, caller_task(), signal);
  canceller.join();
  EXPECT_TRUE(on_owner) << "the task's cancellation handler ran on another thread than the task's";
}

TEST(RunOnTest, ValuesAndExceptionsComeBackOnTheCallersExecutor) {
  Worker caller, owner;
  struct Case {
    const char* name;
    bool fail;
  };
  for (const Case& c : {Case{"value", false}, Case{"exception", true}}) {
    SCOPED_TRACE(c.name);
    auto task = [&](bool fail) -> asio::awaitable<std::string> {
      EXPECT_TRUE(owner.here());
      if (fail) throw std::runtime_error("refused");
      co_return std::string("done");
    };
    auto caller_task = [&]() -> asio::awaitable<std::string> {
      std::string text;
      try {
        text = co_await run_on(owner.context.get_executor(), task(c.fail));
      } catch (const std::runtime_error& e) {
        text = std::string("threw ") + e.what();
      }
      EXPECT_TRUE(caller.here());
      co_return text;
    };
    EXPECT_EQ(outcome_of(caller, caller_task()), c.fail ? "threw refused" : "done");
  }

  // A task without a value.
  bool ran_on_owner = false;
  auto void_task = [&]() -> asio::awaitable<void> {
    ran_on_owner = owner.here();
    co_return;
  };
  auto caller_task = [&]() -> asio::awaitable<bool> {
    co_await run_on(owner.context.get_executor(), void_task());
    co_return caller.here();
  };
  EXPECT_TRUE(outcome_of(caller, caller_task()));
  EXPECT_TRUE(ran_on_owner);
}

}  // namespace
}  // namespace dvr::utils
