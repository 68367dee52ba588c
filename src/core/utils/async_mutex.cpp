// Permit hand-over, cancellation and teardown of the fair asynchronous mutex.
#include "utils/async_mutex.hpp"

#include <vector>

namespace dvr::utils {
namespace detail {
namespace {

// A place's entry in the line: the permit that reaches it goes to the claim waiting for it,
// waits in the place for the claim to come, or passes on when the place was given up.
struct PlaceEntry final : AsyncMutexWaiter {
  explicit PlaceEntry(std::shared_ptr<ReservedPlace> p) : place(std::move(p)) {}
  std::shared_ptr<ReservedPlace> place;

  void complete(std::error_code ec, PermitHandoff permit) override {
    std::unique_ptr<AsyncMutexWaiter> claim;
    {
      std::lock_guard lock(place->mutex);
      if (ec) place->aborted = true;
      if (!place->given_up) {
        if (place->claim) {
          claim = std::move(place->claim);
        } else if (!ec) {
          place->permit = std::move(permit);
          place->granted = true;
          return;
        }
      }
    }
    if (claim) claim->complete(ec, std::move(permit));
    // Otherwise a permit that reached a place given up passes on here.
  }
};

}  // namespace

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

uint64_t AsyncMutexState::enqueue(std::unique_ptr<AsyncMutexWaiter> waiter) {
  std::unique_lock lock(mutex);
  if (!locked) {
    locked = true;
    lock.unlock();
    waiter->complete({}, PermitHandoff(shared_from_this()));
    return 0;
  }
  const uint64_t id = next_id++;
  waiter->id = id;
  waiters.push_back(std::move(waiter));
  return id;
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

AsyncMutex::Place AsyncMutex::take_place() {
  auto place = std::make_shared<detail::ReservedPlace>();
  const uint64_t id = state_->enqueue(std::make_unique<detail::PlaceEntry>(place));
  return Place(*this, state_, std::move(place), id);
}

void AsyncMutex::Place::give_up() {
  if (!place_) return;
  const std::shared_ptr<detail::ReservedPlace> place = std::move(place_);
  detail::PermitHandoff permit;  // a permit that reached the place: passed on when this goes
  {
    std::lock_guard lock(place->mutex);
    place->given_up = true;
    if (place->granted) {
      place->granted = false;
      permit = std::move(place->permit);
    }
  }
  // An entry still in line leaves it now rather than when the line reaches it.
  if (id_ != 0) state_->cancel(id_);
  state_.reset();
  mutex_ = nullptr;
  id_ = 0;
}

void AsyncMutex::Place::ClaimCancel::operator()(asio::cancellation_type type) const {
  if (type == asio::cancellation_type::none) return;
  const std::shared_ptr<detail::ReservedPlace> p = place.lock();
  if (!p) return;
  std::unique_ptr<detail::AsyncMutexWaiter> claim;
  {
    std::lock_guard lock(p->mutex);
    claim = std::move(p->claim);
  }
  // Not there: the permit already completed the claim.
  if (claim) claim->complete(asio::error::operation_aborted, detail::PermitHandoff());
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
