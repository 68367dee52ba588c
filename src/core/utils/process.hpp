// Process life: the fork generation, and process-wide values that a forked child builds afresh.
//
// A child made by fork() holds copies of its parent's memory but none of its threads: a runtime
// whose workers stayed behind, a mutex that one of them held, a reactor shared with the parent.
// The child must not use, stop or destroy any of them. So process-wide state that owns threads
// or locks lives in a PerProcess cell: the child finds the cell's value stale and builds its own,
// leaking the parent's copy rather than running destructors over what dead threads held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

namespace dvr {

// 0 in the process that loaded the module, one more in each child forked since (counted by a
// fork handler in the child, so a plain read suffices: no system call on the hot path).
uint64_t fork_generation();

// A process-wide value built on first use in each process. Each `get()` costs two atomic
// loads; a racing first use in one process builds twice and keeps one.
template <class T>
class PerProcess {
 public:
  using Make = std::function<T*()>;
  explicit PerProcess(Make make) : make_(std::move(make)) {}
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  T& get() {
    const uint64_t generation = fork_generation();
    Slot* current = slot_.load(std::memory_order_acquire);
    while (current == nullptr || current->generation != generation) {
      auto* fresh = new Slot{generation, make_()};
      // A stale slot is left as it is (leaked): its value may hold what the parent's threads held.
      if (slot_.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return *fresh->value;
      delete fresh->value;
      delete fresh;
    }
    return *current->value;
  }

  // This process's value if it has been built here, else null.
  T* built() const {
    Slot* current = slot_.load(std::memory_order_acquire);
    return current != nullptr && current->generation == fork_generation() ? current->value : nullptr;
  }

 private:
  struct Slot {
    uint64_t generation;
    T* value;
  };
  Make make_;
  std::atomic<Slot*> slot_{nullptr};
};

}  // namespace dvr
