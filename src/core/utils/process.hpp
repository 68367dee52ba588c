// Process life: the fork generation, values each process builds for itself, mutexes that no
// fork copies held, and the library's own threads, which never keep a child alive.
//
// A child made by fork() holds copies of its parent's memory but only the thread that forked:
// a runtime whose workers stayed behind, a mutex that one of them held, a reactor shared with
// the parent. The child must not use, stop or destroy any of them. Process-wide state that
// owns threads, or locks that a thread may hold while it waits, lives in a PerProcess cell:
// the child finds the cell's value stale and builds its own. State that a child keeps using
// (a parser's channel) is guarded by a ForkSafeMutex, which fork itself takes and releases.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "utils/error.hpp"

namespace dvr {

// 0 in the process that loaded the library, one more in each child forked since (counted by a
// fork handler in the child, so a plain read suffices: no system call on the hot path).
uint64_t fork_generation();

// A value built on first use in each process, exactly once: threads that race to use it first
// wait for the one that builds it, so nothing is built to be thrown away and a value may own
// running threads. `get()` costs three atomic loads once the value exists.
//
// A failed build is final in its process: every later use throws the same failure. A forked
// child never touches its parent's value (its threads, its locks may be gone there): it builds
// its own, and the parent's copy is left as it is, leaked.
//
// A cell may be closed for good (the runtimes at interpreter exit): close() waits for a build
// under way and hands back this process's value; no value is built after it, in this process
// or in a child forked later.
//
// Destruction frees this process's value (a runtime's destructor joins its workers), never a
// value built by a parent. Process-wide cells are made with `new` and never destroyed: their
// values must outlive every thread that may still use them while the process exits.
template <class T>
class PerProcess {
 public:
  using Make = std::function<T*()>;

  // Builds with `new T()`.
  PerProcess()
    requires std::is_default_constructible_v<T>
      : make_([] { return new T(); }) {}
  explicit PerProcess(Make make) : make_(std::move(make)) {}
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;
  ~PerProcess() {
    Slot* s = slot_.load(std::memory_order_acquire);
    if (s == nullptr || s->generation != fork_generation()) return;
    if (s->state.load(std::memory_order_acquire) == kBuilt) delete s->value;
    delete s;
  }

  // This process's value, built on first use.
  T& get() {
    if (T* value = get_unless_closed()) return *value;
    panic("a closed per-process value was used");
  }

  // This process's value, built on first use; null once the cell is closed.
  T* get_unless_closed() {
    const uint64_t generation = fork_generation();
    Slot* s = slot_.load(std::memory_order_acquire);
    for (;;) {
      if (s != nullptr && s->generation == generation) return wait_built(*s);
      if (s != nullptr && s->closed.load(std::memory_order_acquire)) return nullptr;  // closed before the fork
      auto* claim = new Slot(generation, kBuilding);
      // On failure `s` is reloaded: another thread claimed this process's slot (or closed it).
      if (slot_.compare_exchange_strong(s, claim, std::memory_order_acq_rel, std::memory_order_acquire))
        return build(*claim);
      delete claim;  // never published: no other thread has seen it
    }
  }

  // This process's value if it has been built here, else null.
  T* built() const {
    Slot* s = slot_.load(std::memory_order_acquire);
    if (s == nullptr || s->generation != fork_generation()) return nullptr;
    return s->state.load(std::memory_order_acquire) == kBuilt ? s->value : nullptr;
  }

  // Closes the cell; returns this process's value if one was built (waiting for a build that
  // another thread has under way), else null.
  T* close() {
    const uint64_t generation = fork_generation();
    Slot* s = slot_.load(std::memory_order_acquire);
    for (;;) {
      if (s != nullptr && s->generation == generation) {
        s->closed.store(true, std::memory_order_release);
        uint32_t state = s->state.load(std::memory_order_acquire);
        while (state == kBuilding) {
          s->state.wait(kBuilding, std::memory_order_acquire);
          state = s->state.load(std::memory_order_acquire);
        }
        return state == kBuilt ? s->value : nullptr;
      }
      if (s != nullptr && s->closed.load(std::memory_order_acquire)) return nullptr;
      auto* sealed = new Slot(generation, kEmpty);
      sealed->closed.store(true, std::memory_order_relaxed);
      if (slot_.compare_exchange_strong(s, sealed, std::memory_order_acq_rel, std::memory_order_acquire))
        return nullptr;
      delete sealed;
    }
  }

  bool closed() const {
    Slot* s = slot_.load(std::memory_order_acquire);
    return s != nullptr && s->closed.load(std::memory_order_acquire);
  }

 private:
  static constexpr uint32_t kBuilding = 0, kBuilt = 1, kFailed = 2, kEmpty = 3;

  struct Slot {
    Slot(uint64_t g, uint32_t s) : generation(g), state(s) {}
    const uint64_t generation;
    std::atomic<uint32_t> state;  // waited on (a futex) by the users that lost the race
    std::atomic<bool> closed{false};
    T* value = nullptr;            // written before state becomes kBuilt
    std::exception_ptr failure;    // written before state becomes kFailed
  };

  T* build(Slot& s) {
    try {
      s.value = make_();
    } catch (...) {
      s.failure = std::current_exception();
      s.state.store(kFailed, std::memory_order_release);
      s.state.notify_all();
      throw;
    }
    s.state.store(kBuilt, std::memory_order_release);
    s.state.notify_all();
    return s.value;
  }

  T* wait_built(Slot& s) {
    uint32_t state = s.state.load(std::memory_order_acquire);
    while (state == kBuilding) {
      s.state.wait(kBuilding, std::memory_order_acquire);
      state = s.state.load(std::memory_order_acquire);
    }
    if (s.closed.load(std::memory_order_acquire)) return nullptr;  // every kEmpty slot is closed
    if (state == kFailed) std::rethrow_exception(s.failure);
    return s.value;
  }

  Make make_;
  std::atomic<Slot*> slot_{nullptr};
};

// A mutex that fork() never copies held. Its fork handlers take every ForkSafeMutex before the
// fork (after the registry's own lock, in the order the mutexes were made) and release them
// after it, in the parent and in the child; in the child, `in_child` runs first, still under
// the lock, to drop what belonged to the parent's threads (their pending waits).
//
// The rule that keeps those handlers from deadlocking: a holder never waits for anything
// while it holds the mutex: not for another ForkSafeMutex, not for the interpreter lock
// (which the forking thread holds), not for I/O. The handler then waits only for critical
// sections that end on their own. A lock whose holder may wait (one held around a call into
// Python) must live in a PerProcess cell instead.
//
// Declare it after the state it guards: it enrols for fork handling when it is made and
// withdraws when it is destroyed, so `in_child` never sees that state half made or gone.
class ForkSafeMutex : public std::mutex {
 public:
  explicit ForkSafeMutex(std::function<void()> in_child = nullptr);
  ~ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

 private:
  friend struct ForkSafeRegistry;
  std::function<void()> in_child_;
  ForkSafeMutex* prev_ = nullptr;
  ForkSafeMutex* next_ = nullptr;
};

// Marks the thread that makes it as one of the library's own (a runtime worker, the timer
// thread) for the mark's lifetime; make it first thing in the thread's function.
//
// Why: a child forked from a thread other than the main one never finalises its interpreter;
// it ends when its last thread ends. Once the forking thread has ended in such a child and
// only the library's own threads are left, nothing can use them any more: the child exits
// with status 0 (as it would have with no thread of ours), instead of living on for them.
class OwnThreadMark {
 public:
  OwnThreadMark();
  ~OwnThreadMark();
  OwnThreadMark(const OwnThreadMark&) = delete;
  OwnThreadMark& operator=(const OwnThreadMark&) = delete;
};

}  // namespace dvr
