// A fair asynchronous mutex: one holder, waiters served in the order they asked.
//
// Private to the Modbus layer until a shared one exists in utils. Waiting can be cancelled
// through the handler's cancellation slot (terminal, partial or total); a cancelled waiter
// completes with asio::error::operation_aborted and never holds the mutex.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace dvr::modbus {

class FifoMutex {
 public:
  explicit FifoMutex(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  // Completes with an error_code: success once the caller holds the mutex.
  template <class Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [this](auto handler) { initiate(std::move(handler)); }, token);
  }

  bool try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Hands the mutex to the first waiter, or frees it.
  void unlock() {
    std::shared_ptr<WaiterBase> next;
    {
      std::lock_guard lock(mutex_);
      while (!waiters_.empty() && !next) {
        next = std::move(waiters_.front());
        waiters_.pop_front();
      }
      if (!next) locked_ = false;
    }
    if (next) next->complete({});
  }

 private:
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void complete(asio::error_code ec) = 0;
  };

  template <class Handler>
  struct Waiter : WaiterBase, std::enable_shared_from_this<Waiter<Handler>> {
    using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;
    Handler handler;
    // Keeps the handler's executor busy while the waiter sleeps, so a run() loop does not
    // end under a suspended coroutine.
    asio::any_io_executor work;

    Waiter(Handler h, const asio::any_io_executor& fallback)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler, fallback),
                            asio::execution::outstanding_work.tracked)) {}

    // Runs the handler on its own executor; the cancellation handler is removed there, on
    // the thread that owns the slot.
    void complete(asio::error_code ec) override {
      auto self = this->shared_from_this();
      asio::post(work, [self, ec]() mutable {
        asio::get_associated_cancellation_slot(self->handler).clear();
        Handler h = std::move(self->handler);
        self->work = {};
        h(ec);
      });
    }
  };

  template <class Handler>
  void initiate(Handler handler) {
    auto waiter = std::make_shared<Waiter<Handler>>(std::move(handler), executor_);
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
      } else {
        waiters_.push_back(waiter);
        auto slot = asio::get_associated_cancellation_slot(waiter->handler);
        if (slot.is_connected()) {
          std::weak_ptr<WaiterBase> weak = waiter;
          slot.assign([this, weak](asio::cancellation_type type) {
            if (!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                          asio::cancellation_type::total)))
              return;
            cancel(weak);
          });
        }
        return;
      }
    }
    waiter->complete({});
  }

  void cancel(const std::weak_ptr<WaiterBase>& weak) {
    std::shared_ptr<WaiterBase> found;
    {
      std::lock_guard lock(mutex_);
      auto target = weak.lock();
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (*it == target) {
          found = std::move(*it);
          waiters_.erase(it);
          break;
        }
      }
    }
    // A waiter already granted the mutex is not found: it keeps it.
    if (found) found->complete(asio::error::operation_aborted);
  }

  asio::any_io_executor executor_;
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<WaiterBase>> waiters_;
};

// Releases a held FifoMutex when it goes out of scope.
class FifoLock {
 public:
  FifoLock() = default;
  explicit FifoLock(FifoMutex& mutex) : mutex_(&mutex) {}
  FifoLock(FifoLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  FifoLock& operator=(FifoLock&& other) noexcept {
    if (this != &other) {
      release();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  ~FifoLock() { release(); }
  void release() {
    if (mutex_) std::exchange(mutex_, nullptr)->unlock();
  }

 private:
  FifoMutex* mutex_ = nullptr;
};

}  // namespace dvr::modbus
