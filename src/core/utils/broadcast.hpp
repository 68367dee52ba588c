// A multi-producer, multi-consumer broadcast channel with a bounded ring and lag reports.
//
// Sending never waits: a value goes into the next slot of the ring, replacing the value sent
// `capacity` sends earlier, and fails only when no receiver exists. Every receiver sees every
// value sent after it subscribed, in send order. A receiver that falls more than `capacity`
// values behind loses the oldest ones, gets one Lagged(n) report with the number lost and
// continues with the oldest value still held. Once every sender is gone, a receiver that has
// taken everything sees Closed, again on every later call.
//
// Receivers are used from asio (async_recv, any completion token, per-operation
// cancellation), blocking (recv_blocking) or polling (try_recv). Every slot keeps its value
// until it is overwritten.
//
// Locking: one mutex per channel guards the ring, the counts, every receiver's position and
// the list of pending receive operations. No handler, value destructor or executor call runs
// under it, and its holders wait for nothing else; so it can be held across a fork (a
// ForkSafeMutex), and a forked child that goes on using a channel (a parser made before the
// fork) finds it consistent and free. The child forgets the parent's pending receives and
// blocked receivers: their threads and executors are not in the child.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include "utils/error.hpp"
#include "utils/fork.hpp"

namespace dvr::utils {

// Why a receive gave no value.
struct RecvError {
  enum class Kind : uint8_t {
    Empty,   // nothing new yet (try_recv, or recv_blocking timed out)
    Lagged,  // `lagged` values were overwritten before this receiver took them
    Closed,  // every sender is gone and everything sent has been taken
  };
  Kind kind;
  uint64_t lagged = 0;

  bool operator==(const RecvError&) const = default;

  // "Lagged(3)", "Closed", "Empty".
  std::string text() const {
    switch (kind) {
      case Kind::Lagged: return "Lagged(" + std::to_string(lagged) + ")";
      case Kind::Closed: return "Closed";
      case Kind::Empty: break;
    }
    return "Empty";
  }
};

template <class T>
using RecvResult = std::expected<T, RecvError>;

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastWaiter {
  uint64_t id = 0;
  BroadcastReceiver<T>* receiver = nullptr;
  virtual ~BroadcastWaiter() = default;
  // Posts the operation's completion to its handler's executor. Called without the lock.
  virtual void complete(std::error_code ec, RecvResult<T> result) = 0;
};

template <class T>
struct BroadcastShared {
  explicit BroadcastShared(std::size_t capacity) : slots(capacity), mutex([this] { forget_parent_threads(); }) {}

  std::condition_variable cv;     // blocking receivers
  std::vector<std::optional<T>> slots;  // value sent as number p sits in slot p % capacity
  uint64_t tail = 0;                    // number of values sent so far
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::vector<std::unique_ptr<BroadcastWaiter<T>>> waiters;  // pending async receives
  uint64_t next_waiter_id = 1;
  // Last: enrolled for fork handling only once everything it guards exists.
  ForkSafeMutex mutex;

  std::size_t capacity() const { return slots.size(); }
  bool closed() const { return senders == 0; }

  // In a forked child, under the lock: the pending receives are the parent's tasks', whose
  // executors no thread runs here, and completing one would post into them; they are left
  // as they are (leaked). The condition variable is made anew: its waiters were the
  // parent's blocked receivers, which the child does not have, and a broadcast would wait
  // for them to leave.
  void forget_parent_threads() {
    for (auto& w : waiters) (void)w.release();
    waiters.clear();
    new (&cv) std::condition_variable();
  }
};

// Completes every pending receive that now has an outcome; called with the lock held, the
// returned waiters are completed after it is released.
template <class T>
std::vector<std::pair<std::unique_ptr<BroadcastWaiter<T>>, RecvResult<T>>> take_ready_waiters(BroadcastShared<T>& s);

}  // namespace detail

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity);

// The sending side. Copies are further senders of the same channel.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : s_(other.s_) {
    if (s_) {
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& other) noexcept : s_(std::move(other.s_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Puts `value` into the next slot and wakes the waiting receivers. Never waits. Returns
  // false, dropping the value, when no receiver exists.
  bool send(T value) {
    std::optional<T> overwritten;  // destroyed after the lock is released
    std::vector<std::pair<std::unique_ptr<detail::BroadcastWaiter<T>>, RecvResult<T>>> ready;
    {
      std::lock_guard lock(s_->mutex);
      if (s_->receivers == 0) return false;
      auto& slot = s_->slots[s_->tail % s_->capacity()];
      overwritten = std::move(slot);
      slot = std::move(value);
      ++s_->tail;
      ready = detail::take_ready_waiters(*s_);
    }
    s_->cv.notify_all();
    for (auto& [waiter, result] : ready) waiter->complete({}, std::move(result));
    return true;
  }

  // A new receiver that sees every value sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(s_->mutex);
    ++s_->receivers;
    return BroadcastReceiver<T>(s_, s_->tail);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(s_->mutex);
    return s_->receivers;
  }
  std::size_t capacity() const { return s_->capacity(); }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastShared<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    std::vector<std::pair<std::unique_ptr<detail::BroadcastWaiter<T>>, RecvResult<T>>> ready;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) ready = detail::take_ready_waiters(*s_);
    }
    s_->cv.notify_all();
    for (auto& [waiter, result] : ready) waiter->complete({}, std::move(result));
    s_.reset();
  }

  std::shared_ptr<detail::BroadcastShared<T>> s_;
};

// One subscription. Move-only; a receive pending on it moves along with it, and destroying
// it completes such a receive with operation_aborted.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept { take_from(other); }
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      take_from(other);
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value, a lag report, Closed, or Empty when nothing new has been sent.
  RecvResult<T> try_recv() {
    std::lock_guard lock(s_->mutex);
    return take_locked();
  }

  // Up to `max` (at least one) of the next values at once, appended to `out`: how many, or
  // why there was none, as try_recv gives it. A consumer draining a busy channel so takes its
  // lock once per batch instead of once per value, and leaves it to the senders meanwhile.
  RecvResult<std::size_t> try_recv_many(std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(s_->mutex);
    RecvResult<T> first = take_locked();
    if (!first) return std::unexpected(first.error());
    out.push_back(std::move(*first));
    // Not lagged now: every value from next_ to tail is still held.
    std::size_t n = 1;
    for (; n < max && next_ != s_->tail; ++n, ++next_) out.push_back(*s_->slots[next_ % s_->capacity()]);
    return n;
  }

  // Waits for the next value, a lag report or Closed; Empty only when `timeout` passes first.
  RecvResult<T> recv_blocking(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    std::unique_lock<std::mutex> lock(s_->mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
      RecvResult<T> r = take_locked();
      if (r || r.error().kind != RecvError::Kind::Empty) return r;
      if (!timeout) {
        s_->cv.wait(lock);
      } else if (s_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        return take_locked();
      }
    }
  }

  // Asynchronous receive with completion signature void(std::error_code, RecvResult<T>).
  // The completion runs on the handler's associated executor, never inside this call.
  // Cancellation (any type) of a pending receive completes it with
  // asio::error::operation_aborted and leaves the receiver's position unchanged.
  template <class CompletionToken>
  auto async_recv(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, RecvResult<T>)>(
        [this](auto handler) { start_recv(std::move(handler)); }, token);
  }

  // Values sent but not yet taken by this receiver (at most the capacity once lagged).
  std::size_t pending() const {
    std::lock_guard lock(s_->mutex);
    return static_cast<std::size_t>(s_->tail - next_);
  }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast<T>(std::size_t);
  friend std::vector<std::pair<std::unique_ptr<detail::BroadcastWaiter<T>>, RecvResult<T>>>
  detail::take_ready_waiters<T>(detail::BroadcastShared<T>&);

  BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> s, uint64_t next) : s_(std::move(s)), next_(next) {}

  // Lock held.
  RecvResult<T> take_locked() {
    if (next_ == s_->tail)
      return std::unexpected(RecvError{s_->closed() ? RecvError::Kind::Closed : RecvError::Kind::Empty});
    const uint64_t cap = s_->capacity();
    const uint64_t oldest = s_->tail > cap ? s_->tail - cap : 0;
    if (next_ < oldest) {
      const uint64_t lost = oldest - next_;
      next_ = oldest;
      return std::unexpected(RecvError{RecvError::Kind::Lagged, lost});
    }
    const auto& slot = s_->slots[next_ % cap];
    ++next_;
    return *slot;
  }

  template <class Handler>
  struct Waiter final : detail::BroadcastWaiter<T> {
    using Work = std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                                    asio::execution::outstanding_work.tracked))>;
    Handler handler;
    Work work;  // keeps the handler's execution context running while the receive waits

    explicit Waiter(Handler&& h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}

    void complete(std::error_code ec, RecvResult<T> result) override {
      asio::post(work, [h = std::move(handler), ec, r = std::move(result)]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec, std::move(r));
      });
    }
  };

  // Installed in the operation's cancellation slot; holds only a weak reference so that a
  // late signal after the channel is gone does nothing.
  struct CancelHandler {
    std::weak_ptr<detail::BroadcastShared<T>> shared;
    uint64_t id;
    void operator()(asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      auto s = shared.lock();
      if (!s) return;
      std::unique_ptr<detail::BroadcastWaiter<T>> found;
      {
        std::lock_guard lock(s->mutex);
        for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
          if ((*it)->id == id) {
            found = std::move(*it);
            s->waiters.erase(it);
            break;
          }
        }
      }
      if (found) found->complete(asio::error::operation_aborted, std::unexpected(RecvError{RecvError::Kind::Empty}));
    }
  };

  template <class Handler>
  void start_recv(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_unique<Waiter<Handler>>(std::move(handler));
    std::unique_lock lock(s_->mutex);
    RecvResult<T> r = take_locked();
    if (r || r.error().kind != RecvError::Kind::Empty) {
      lock.unlock();
      waiter->complete({}, std::move(r));
      return;
    }
    waiter->id = s_->next_waiter_id++;
    waiter->receiver = this;
    if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{s_, waiter->id});
    s_->waiters.push_back(std::move(waiter));
  }

  // Takes over `from`'s position and its pending receives. All of it happens under the
  // channel's lock: a sender completing a pending receive reads the receiver's position under
  // that lock, and must find either the old receiver intact or this one.
  void take_from(BroadcastReceiver& from) {
    if (!from.s_) return;
    std::shared_ptr<detail::BroadcastShared<T>> shared = from.s_;
    std::lock_guard lock(shared->mutex);
    next_ = from.next_;
    for (auto& w : shared->waiters)
      if (w->receiver == &from) w->receiver = this;
    s_ = std::move(from.s_);
  }

  void release() {
    if (!s_) return;
    std::vector<std::unique_ptr<detail::BroadcastWaiter<T>>> aborted;
    {
      std::lock_guard lock(s_->mutex);
      --s_->receivers;
      auto& ws = s_->waiters;
      for (auto it = ws.begin(); it != ws.end();) {
        if ((*it)->receiver == this) {
          aborted.push_back(std::move(*it));
          it = ws.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : aborted) w->complete(asio::error::operation_aborted, std::unexpected(RecvError{RecvError::Kind::Empty}));
    s_.reset();
  }

  std::shared_ptr<detail::BroadcastShared<T>> s_;
  uint64_t next_ = 0;  // number of the next value this receiver takes
};

namespace detail {

template <class T>
std::vector<std::pair<std::unique_ptr<BroadcastWaiter<T>>, RecvResult<T>>> take_ready_waiters(BroadcastShared<T>& s) {
  std::vector<std::pair<std::unique_ptr<BroadcastWaiter<T>>, RecvResult<T>>> ready;
  // A pending receive exists only while its receiver had nothing to take, so after a send or
  // the last sender's release every one of them has an outcome.
  for (auto& w : s.waiters) {
    RecvResult<T> r = w->receiver->take_locked();
    ready.emplace_back(std::move(w), std::move(r));
  }
  s.waiters.clear();
  return ready;
}

}  // namespace detail

// A channel of `capacity` slots (at least one) with one sender and one receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  if (capacity == 0) panic("broadcast channel capacity is empty");
  auto s = std::make_shared<detail::BroadcastShared<T>>(capacity);
  s->senders = 1;
  s->receivers = 1;
  return {BroadcastSender<T>(s), BroadcastReceiver<T>(s, 0)};
}

}  // namespace dvr::utils
