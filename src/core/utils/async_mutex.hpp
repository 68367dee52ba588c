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
//
// A place in line can also be taken at once, without waiting and from any thread, and
// claimed later: the permit then reaches the place in the order the places (and waits) were
// taken, however late the holder comes to claim it. An operation asked for on one thread and
// run on another keeps the order of the asks this way.
//
//   AsyncMutex::Place place = mutex.take_place();      // where the operation is asked for
//   auto guard = co_await place.async_claim();         // where it runs; owns nothing when cancelled
// A place given up (destroyed unclaimed, or its claim cancelled) passes the permit on.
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

// A place taken in line, shared by its entry in the line and the place's holder; guarded by
// `mutex`. The permit that reaches it waits here until it is claimed, or passes on at once
// when the place was given up.
struct ReservedPlace {
  std::mutex mutex;
  PermitHandoff permit;                          // reached the place, not claimed yet
  std::unique_ptr<AsyncMutexWaiter> claim;       // a claim waiting for the permit
  bool granted = false;                          // `permit` holds the permit
  bool given_up = false;                         // the holder left the line
  bool aborted = false;                          // the mutex went away first
};

struct AsyncMutexState : std::enable_shared_from_this<AsyncMutexState> {
  std::mutex mutex;
  bool locked = false;
  std::deque<std::unique_ptr<AsyncMutexWaiter>> waiters;  // arrival order
  uint64_t next_id = 1;

  void unlock();
  void cancel(uint64_t id);
  // Queues `waiter`, or completes it at once with the permit when the mutex is free; returns
  // its id in the line (0 when it did not queue).
  uint64_t enqueue(std::unique_ptr<AsyncMutexWaiter> waiter);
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
  class Place;
  // A place in line, taken now, without waiting (see the top of this file).
  Place take_place();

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

// A place in an AsyncMutex's line until claimed, given up or moved from. The mutex must
// outlive the claim (the guard refers to it); the line's state outlives the place.
class AsyncMutex::Place {
 public:
  Place() = default;  // holds no place
  Place(Place&& other) noexcept = default;
  Place& operator=(Place&& other) noexcept {
    if (this != &other) {
      give_up();
      mutex_ = std::exchange(other.mutex_, nullptr);
      state_ = std::move(other.state_);
      place_ = std::move(other.place_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~Place() { give_up(); }
  explicit operator bool() const { return place_ != nullptr; }

  // Waits until the line reaches the place and returns the guard of the permit; a cancelled
  // claim gives the place up and returns a guard that owns nothing. A place is claimed once.
  asio::awaitable<Guard> async_claim();
  // The same, but a cancelled claim throws asio::error::operation_aborted.
  asio::awaitable<Guard> async_scoped_claim();

 private:
  friend class AsyncMutex;
  Place(AsyncMutex& mutex, std::shared_ptr<detail::AsyncMutexState> state,
        std::shared_ptr<detail::ReservedPlace> place, uint64_t id)
      : mutex_(&mutex), state_(std::move(state)), place_(std::move(place)), id_(id) {}

  // Leaves the line: a permit that reached the place passes on, an entry still in line goes.
  void give_up();

  // Completes with the permit once the line reaches the place; signature void(std::error_code).
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(
        [this](auto handler) { start_claim(std::move(handler)); }, token);
  }
  template <class Handler>
  void start_claim(Handler handler);

  struct ClaimCancel {
    std::weak_ptr<detail::ReservedPlace> place;
    void operator()(asio::cancellation_type type) const;
  };

  AsyncMutex* mutex_ = nullptr;
  std::shared_ptr<detail::AsyncMutexState> state_;
  std::shared_ptr<detail::ReservedPlace> place_;
  uint64_t id_ = 0;  // the entry's id in the line; 0 when the permit came at once
};

template <class Handler>
void AsyncMutex::Place::start_claim(Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto waiter = std::make_unique<Waiter<Handler>>(std::move(handler));
  detail::ReservedPlace& place = *place_;
  std::unique_lock lock(place.mutex);
  if (place.granted) {
    place.granted = false;
    detail::PermitHandoff permit = std::move(place.permit);
    lock.unlock();
    waiter->complete({}, std::move(permit));
    return;
  }
  if (place.given_up || place.aborted || place.claim) {
    lock.unlock();
    waiter->complete(asio::error::operation_aborted, detail::PermitHandoff());
    return;
  }
  place.claim = std::move(waiter);
  if (slot.is_connected()) slot.template emplace<ClaimCancel>(ClaimCancel{place_});
}

inline asio::awaitable<AsyncMutex::Guard> AsyncMutex::Place::async_claim() {
  if (!place_) co_return Guard();
  auto [ec] = co_await async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) {
    give_up();
    co_return Guard();
  }
  // The permit is the guard's now: the place is spent.
  place_.reset();
  state_.reset();
  co_return Guard(*std::exchange(mutex_, nullptr));
}

inline asio::awaitable<AsyncMutex::Guard> AsyncMutex::Place::async_scoped_claim() {
  Guard guard = co_await async_claim();
  if (!guard.owns_lock()) throw std::system_error(asio::error::operation_aborted);
  co_return guard;
}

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
