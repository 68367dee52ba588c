// A fair asynchronous mutex for asio coroutines: one permit, waiters served in arrival order.
//
// unlock() hands the permit straight to the oldest waiter, so a later locker can never
// overtake a queued one. A waiting lock can be cancelled through its handler's cancellation
// slot; it then completes with asio::error::operation_aborted and leaves the queue. If a
// granted completion is destroyed without running (its executor shut down), the permit is
// returned instead of being lost.
//
//   co_await mutex.async_lock(asio::use_awaitable);  // owns the permit
//   ...
//   mutex.unlock();
// or, with a guard:
//   auto guard = co_await mutex.async_scoped_lock();   // throws when the wait is cancelled
//   auto guard = co_await mutex.async_guard();         // owns nothing when it is cancelled
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace dvr::utils {

class AsyncMutex;

namespace detail {

struct AsyncMutexState;

// The permit in transit to a waiter: returned to the mutex if dropped while still armed.
class PermitHandoff {
 public:
  PermitHandoff() = default;
  explicit PermitHandoff(std::shared_ptr<AsyncMutexState> state) : state_(std::move(state)) {}
  PermitHandoff(PermitHandoff&& other) noexcept = default;
  PermitHandoff& operator=(PermitHandoff&& other) noexcept;
  ~PermitHandoff();
  // The receiver of the permit took it over.
  void accept() { state_.reset(); }

 private:
  std::shared_ptr<AsyncMutexState> state_;
};

struct AsyncMutexWaiter {
  uint64_t id = 0;
  virtual ~AsyncMutexWaiter() = default;
  // Posts the completion; `permit` is empty for an aborted wait.
  virtual void complete(std::error_code ec, PermitHandoff permit) = 0;
};

struct AsyncMutexState : std::enable_shared_from_this<AsyncMutexState> {
  std::mutex mutex;
  bool locked = false;
  std::deque<std::unique_ptr<AsyncMutexWaiter>> waiters;  // arrival order
  uint64_t next_id = 1;

  void unlock();
  void cancel(uint64_t id);
};

}  // namespace detail

class AsyncMutex {
 public:
  AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}
  // Pending waits are aborted with operation_aborted.
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Takes the permit when it is free and nobody waits.
  bool try_lock();
  // Returns the permit: to the oldest waiter if any, else the mutex becomes free.
  void unlock();
  bool locked() const;
  std::size_t waiting() const;

  // Waits for the permit; completion signature void(std::error_code). On success the caller
  // owns the permit and must unlock(). The completion runs on the handler's associated
  // executor, never inside this call.
  template <class CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [this](auto handler) { start_lock(std::move(handler)); }, token);
  }

  class Guard;
  // Takes the permit inside a coroutine and returns a guard that unlocks on destruction. A
  // free permit is taken at once (try_lock: nobody waits then, so nobody is overtaken);
  // otherwise the coroutine waits in line. A cancelled wait gives a guard that owns nothing.
  asio::awaitable<Guard> async_guard();
  // The same, but a cancelled wait throws asio::error::operation_aborted.
  asio::awaitable<Guard> async_scoped_lock();

 private:
  template <class Handler>
  struct Waiter final : detail::AsyncMutexWaiter {
    using Work = std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                                    asio::execution::outstanding_work.tracked))>;
    Handler handler;
    Work work;

    explicit Waiter(Handler&& h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}

    void complete(std::error_code ec, detail::PermitHandoff permit) override {
      asio::post(work, [h = std::move(handler), ec, p = std::move(permit)]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        p.accept();
        std::move(h)(ec);
      });
    }
  };

  struct CancelHandler {
    std::weak_ptr<detail::AsyncMutexState> state;
    uint64_t id;
    void operator()(asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto s = state.lock()) s->cancel(id);
    }
  };

  template <class Handler>
  void start_lock(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_unique<Waiter<Handler>>(std::move(handler));
    std::unique_lock lock(state_->mutex);
    if (!state_->locked) {
      state_->locked = true;
      lock.unlock();
      waiter->complete({}, detail::PermitHandoff(state_));
      return;
    }
    waiter->id = state_->next_id++;
    if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{state_, waiter->id});
    state_->waiters.push_back(std::move(waiter));
  }

  std::shared_ptr<detail::AsyncMutexState> state_;
};

// Owns the permit of an AsyncMutex until destroyed, moved from or unlocked.
class AsyncMutex::Guard {
 public:
  Guard() = default;  // owns nothing
  explicit Guard(AsyncMutex& mutex) : mutex_(&mutex) {}
  Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  ~Guard() { unlock(); }
  void unlock() {
    if (mutex_) std::exchange(mutex_, nullptr)->unlock();
  }
  bool owns_lock() const { return mutex_ != nullptr; }

 private:
  AsyncMutex* mutex_ = nullptr;
};

inline asio::awaitable<AsyncMutex::Guard> AsyncMutex::async_guard() {
  if (!try_lock()) {
    auto [ec] = co_await async_lock(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return Guard();
  }
  co_return Guard(*this);
}

inline asio::awaitable<AsyncMutex::Guard> AsyncMutex::async_scoped_lock() {
  Guard guard = co_await async_guard();
  if (!guard.owns_lock()) throw std::system_error(asio::error::operation_aborted);
  co_return guard;
}

}  // namespace dvr::utils
