// A process-wide value built on first use, exactly once, and poisoned when its build fails.
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "utils/error.hpp"

namespace dvr {

// The state machine is new -> running -> done, or running -> poisoned when the builder
// throws. Concurrent first users wait for the builder; every use after a failed build
// panics, naming the cell.
template <class T>
class Lazy {
 public:
  explicit Lazy(const char* name) : name_(name) {}

  template <class Builder>
  T& get(Builder&& build) {
    std::unique_lock lock(mutex_);
    for (;;) {
      switch (state_) {
        case State::Done: return *value_;
        case State::Poisoned: panic(std::string("one-time initialization of ") + name_ + " failed before");
        case State::Running: cv_.wait(lock); continue;
        case State::New: break;
      }
      break;
    }
    state_ = State::Running;
    lock.unlock();
    try {
      auto built = build();
      lock.lock();
      value_.emplace(std::move(built));
      state_ = State::Done;
    } catch (...) {
      lock.lock();
      state_ = State::Poisoned;
      cv_.notify_all();
      throw;
    }
    cv_.notify_all();
    return *value_;
  }

  bool built() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Done;
  }
  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Poisoned;
  }

 private:
  enum class State { New, Running, Done, Poisoned };
  const char* name_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::New;
  std::optional<T> value_;
};

}  // namespace dvr
