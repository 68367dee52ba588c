// Process life: the fork generation, values each process builds for itself, mutexes that no
// fork copies held, and the end of a process whose last thread of the program has ended.
//
// The rule every piece of process-wide state follows: it is either
//   - set once and read atomically (a flag, a count, a pointer published once), or
//   - guarded by a ForkSafeMutex, whose holder waits for nothing while it holds it, or
//   - built per process, in a PerProcess cell, when it owns threads or a lock that a thread
//     may hold while it waits (a runtime, the timer's context, a serial line's turn).
//
// Why: a child made by fork() holds copies of its parent's memory but only the thread that
// forked. A runtime whose workers stayed behind, a mutex that one of them held, a reactor
// shared with the parent: the child must not use, stop or destroy any of them.
//
// And one path ends the library's own threads (`end_runtimes`, in runtime.hpp: it joins the
// workers of every runtime and the timer's thread): taken by the interpreter's exit hook, and
// by a process whose program threads have all ended while ours still run. Such a process
// (a child forked from a thread other than its parent's main thread, once that thread has
// returned) would end with its last thread; our threads must not keep it alive. So once no
// thread but ours is left, the library ends its runtimes and its last thread ends normally:
// the process exits as by exit(0), C `atexit` handlers included, as it would without us.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace dvr {

// 0 in the process that loaded the library, one more in each child forked since (counted by a
// fork handler in the child, so a plain read suffices: no system call on the hot path).
uint64_t fork_generation();

// A value built on first use in each process, exactly once: threads that race to use it first
// wait for the one that builds it, so nothing is built to be thrown away and a value may own
// running threads. `get()` costs two atomic loads once the value exists.
//
// A failed build is final in its process: every later use throws the same failure. A forked
// child never touches its parent's value (its threads, its locks may be gone there): it builds
// its own, and the parent's copy is left as it is, leaked.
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
    const uint64_t generation = fork_generation();
    Slot* s = slot_.load(std::memory_order_acquire);
    for (;;) {
      if (s != nullptr && s->generation == generation) return wait_built(*s);
      auto* claim = new Slot(generation);
      // On failure `s` is reloaded: another thread claimed this process's slot first.
      if (slot_.compare_exchange_strong(s, claim, std::memory_order_acq_rel, std::memory_order_acquire))
        return build(*claim);
      delete claim;  // never published: no other thread has seen it
    }
  }

 private:
  static constexpr uint32_t kBuilding = 0, kBuilt = 1, kFailed = 2;

  struct Slot {
    explicit Slot(uint64_t g) : generation(g) {}
    const uint64_t generation;
    std::atomic<uint32_t> state{kBuilding};  // waited on (a futex) by the users that lost the race
    T* value = nullptr;                       // written before state becomes kBuilt
    std::exception_ptr failure;               // written before state becomes kFailed
  };

  T& build(Slot& s) {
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
    return *s.value;
  }

  T& wait_built(Slot& s) {
    uint32_t state = s.state.load(std::memory_order_acquire);
    while (state == kBuilding) {
      s.state.wait(kBuilding, std::memory_order_acquire);
      state = s.state.load(std::memory_order_acquire);
    }
    if (state == kFailed) std::rethrow_exception(s.failure);
    return *s.value;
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

// Marks the thread that makes it as one of the library's own (a runtime worker, the timer's
// thread) for the mark's lifetime; make it first thing in the thread's function. Every thread
// so marked must be one that `end_runtimes` joins.
class OwnThreadMark {
 public:
  OwnThreadMark();
  ~OwnThreadMark();
  OwnThreadMark(const OwnThreadMark&) = delete;
  OwnThreadMark& operator=(const OwnThreadMark&) = delete;
};

// Called by every entry from the program (each call from Python): the end of this thread is
// then an event the process watches, so a process whose last program thread was one of them
// ends at once rather than at the next look. Costs a thread-local test after the first call.
void note_program_thread();

// Inside a `catch (...)` handler: rethrows a thread's forced unwind (pthread_exit, which the
// interpreter uses to end a daemon thread that asks for its lock while it finalises), which
// must never be swallowed; returns for every other exception. Every catch-all in the library
// starts with it (or rethrows everything).
void rethrow_forced_unwind();

}  // namespace dvr
