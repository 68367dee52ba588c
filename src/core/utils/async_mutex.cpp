// Permit hand-over, cancellation and teardown of the fair asynchronous mutex.
#include "utils/async_mutex.hpp"

#include <vector>

namespace dvr::utils {
namespace detail {

PermitHandoff& PermitHandoff::operator=(PermitHandoff&& other) noexcept {
  if (this != &other) {
    if (state_) state_->unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

PermitHandoff::~PermitHandoff() {
  if (state_) state_->unlock();
}

void AsyncMutexState::unlock() {
  std::unique_ptr<AsyncMutexWaiter> next;
  {
    std::lock_guard lock(mutex);
    if (waiters.empty()) {
      locked = false;
      return;
    }
    // The permit passes to the oldest waiter without the mutex becoming free in between.
    next = std::move(waiters.front());
    waiters.pop_front();
  }
  next->complete({}, PermitHandoff(shared_from_this()));
}

void AsyncMutexState::cancel(uint64_t id) {
  std::unique_ptr<AsyncMutexWaiter> found;
  {
    std::lock_guard lock(mutex);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if ((*it)->id == id) {
        found = std::move(*it);
        waiters.erase(it);
        break;
      }
    }
  }
  // Not found: the permit was already granted; the wait completes successfully.
  if (found) found->complete(asio::error::operation_aborted, PermitHandoff());
}

}  // namespace detail

AsyncMutex::~AsyncMutex() {
  std::deque<std::unique_ptr<detail::AsyncMutexWaiter>> pending;
  {
    std::lock_guard lock(state_->mutex);
    pending.swap(state_->waiters);
  }
  for (auto& w : pending) w->complete(asio::error::operation_aborted, detail::PermitHandoff());
}

bool AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return false;
  state_->locked = true;
  return true;
}

void AsyncMutex::unlock() { state_->unlock(); }

bool AsyncMutex::locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace dvr::utils
