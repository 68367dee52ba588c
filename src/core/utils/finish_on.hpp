// Awaiting a task that runs to its end on another executor, whatever becomes of the caller.
//
// Why: a frame whose first byte has gone out must go out whole, or the peer reads it spliced
// with the next one. The caller of such a write may be cancelled at any moment; that ends
// its wait, not the write. So the write runs as a task of its own, and the caller's
// cancellation is passed on to it, where the task decides what it still honours (a write
// gives up only while none of its bytes is out).
//
//   std::optional<Result<void>> written = co_await finish_on(strand, write_task(...));
//   if (!written) ...  // the caller was cancelled; the task goes on
//
// The task's executor must run one handler at a time (a runtime worker or a strand): the
// cancellation passed on is emitted there, never beside the task.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace dvr::utils {
namespace finish_detail {

// The caller's completion, taken by whichever comes first: the task's end or the caller's
// cancellation. The task owns this state; the caller's cancellation handler only looks in.
template <class T, class Handler>
struct Wait {
  explicit Wait(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;   // the task's
  asio::cancellation_signal signal;  // the task's, emitted only on `executor`
  std::mutex mutex;
  std::optional<Handler> handler;  // guarded by `mutex`

  std::optional<Handler> take() {
    std::lock_guard lock(mutex);
    return std::exchange(handler, std::nullopt);
  }
};

// Resumes the caller on its own executor.
template <class Handler, class... Args>
void resume(Handler handler, Args... args) {
  auto executor = asio::get_associated_executor(handler);
  asio::post(executor, [handler = std::move(handler), ... args = std::move(args)]() mutable {
    std::move(handler)(std::move(args)...);
  });
}

template <class T>
struct Initiation {
  template <class Handler>
  void operator()(Handler handler, asio::any_io_executor executor, asio::awaitable<T> task) const {
    auto wait = std::make_shared<Wait<T, Handler>>(executor);
    asio::cancellation_slot caller_slot = asio::get_associated_cancellation_slot(handler);
    wait->handler.emplace(std::move(handler));
    // The caller's slot is assigned here and cleared when the caller resumes, both on the
    // caller's executor. Its handler holds the state weakly: the caller's frame holds the
    // handler, and the state holds the caller's completion.
    if (caller_slot.is_connected()) {
      caller_slot.assign([weak = std::weak_ptr(wait)](asio::cancellation_type type) {
        auto w = weak.lock();
        if (!w) return;
        asio::post(w->executor, [w, type] { w->signal.emit(type); });
        if (auto h = w->take()) resume(std::move(*h), std::exception_ptr(), std::optional<T>());
      });
    }
    asio::co_spawn(std::move(executor), std::move(task),
                   asio::bind_cancellation_slot(wait->signal.slot(), [wait](std::exception_ptr error, T value) {
                     if (auto h = wait->take()) resume(std::move(*h), error, std::optional<T>(std::move(value)));
                   }));
  }
};

}  // namespace finish_detail

// Runs `task` on `executor` to its end. The caller resumes on its own executor with the
// task's value (or exception); or, once cancelled, at once with nothing, while the task goes
// on with the cancellation passed to it and its value is dropped.
template <class T>
asio::awaitable<std::optional<T>> finish_on(asio::any_io_executor executor, asio::awaitable<T> task) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<T>)>(
      finish_detail::Initiation<T>{}, asio::use_awaitable, std::move(executor), std::move(task));
}

}  // namespace dvr::utils
