// PerProcess: a value built on first use in each process, never shared with a forked child.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "utils/fork.hpp"

namespace dvr {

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
    if (state == kBuilding) check_may_wait("a per-process value that another thread builds");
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

}  // namespace dvr
