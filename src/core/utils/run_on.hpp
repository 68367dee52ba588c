// Awaiting a coroutine that runs on another executor, with the caller's cancellation carried
// over to that executor.
//
// Why not `co_await co_spawn(executor, task, use_awaitable)`: asio links the caller's
// cancellation slot straight into the spawned coroutine, so a cancellation emitted on the
// caller's executor runs the spawned coroutine's cancellation handlers (a timer's cancel, a
// socket's cancel) on the caller's thread while that coroutine runs on its own. Here the
// caller's slot gets a handler that posts the emit to the inner coroutine's executor, so every
// timer and socket is cancelled on the thread that owns it.
//
// The inner executor must run one handler at a time (an io_context served by one thread, or a
// strand): the posted cancellation then never overlaps the coroutine it cancels.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace dvr::utils {
namespace run_on_detail {

// The inner coroutine's cancellation signal, emitted only on `executor`. Shared by the
// caller's slot handler, the cancellations it has posted and the completion, so it outlives
// whichever of them runs last.
struct Hop {
  explicit Hop(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
};

// `Values` are the completion's arguments after the exception: none for a void task.
template <class... Values>
struct Initiation {
  template <class Handler, class T>
  void operator()(Handler handler, asio::any_io_executor executor, asio::awaitable<T> task) const {
    auto hop = std::make_shared<Hop>(executor);
    // The caller's slot belongs to the caller's executor: it is assigned here and cleared when
    // the caller resumes, both there. Its handler only posts.
    asio::cancellation_slot caller_slot = asio::get_associated_cancellation_slot(handler);
    if (caller_slot.is_connected()) {
      caller_slot.assign([hop](asio::cancellation_type type) {
        asio::post(hop->executor, [hop, type] { hop->signal.emit(type); });
      });
    }
    auto caller_executor = asio::get_associated_executor(handler);
    asio::co_spawn(std::move(executor), std::move(task),
                   asio::bind_cancellation_slot(
                       hop->signal.slot(),
                       asio::bind_executor(std::move(caller_executor),
                                           [handler = std::move(handler), hop](std::exception_ptr error,
                                                                               Values... values) mutable {
                                             std::move(handler)(error, std::move(values)...);
                                           })));
  }
};

}  // namespace run_on_detail

// Runs `task` on `executor` and resumes the caller on its own executor with the task's value
// or exception. Cancelling the caller cancels the task, on `executor`.
template <class T>
asio::awaitable<T> run_on(asio::any_io_executor executor, asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        run_on_detail::Initiation<>{}, asio::use_awaitable, std::move(executor), std::move(task));
  } else {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
        run_on_detail::Initiation<T>{}, asio::use_awaitable, std::move(executor), std::move(task));
  }
}

}  // namespace dvr::utils
