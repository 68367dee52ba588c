// The fork generation and the fork handlers that hold every ForkSafeMutex across a fork.
#include "utils/fork.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>

namespace dvr {

namespace {

constinit std::atomic<uint64_t> generation{0};

// ForkSafeMutexes this thread holds (the lock rule's check).
thread_local int fork_safe_held = 0;

}  // namespace

#ifdef DVR_CHECK_LOCK_RULES
namespace {
constinit std::atomic<int (*)()> interpreter_lock_probe{nullptr};
}

void check_may_wait(const char* what) {
  if (fork_safe_held == 0) return;
  std::fprintf(stderr, "FATAL: waits for %s while holding a ForkSafeMutex (see utils/fork.hpp)\n", what);
  std::abort();
}

void check_may_wait_unlocked(const char* what) {
  check_may_wait(what);
  int (*holds)() = interpreter_lock_probe.load(std::memory_order_acquire);
  if (holds == nullptr || holds() == 0) return;
  std::fprintf(stderr, "FATAL: waits for %s while holding the interpreter lock (see utils/fork.hpp)\n", what);
  std::abort();
}

void set_interpreter_lock_probe(int (*holds)()) { interpreter_lock_probe.store(holds, std::memory_order_release); }
#endif

// The list of every live ForkSafeMutex, in the order they were made.
struct ForkSafeRegistry {
  // Guards the list. Taken first by the prepare handler; its other holders (a mutex being
  // made or destroyed) wait for nothing while they hold it.
  static constinit inline std::mutex mutex;
  static constinit inline ForkSafeMutex* head = nullptr;
  static constinit inline ForkSafeMutex* tail = nullptr;

  static void enrol(ForkSafeMutex& m) {
    std::lock_guard lock(mutex);
    m.prev_ = tail;
    (tail != nullptr ? tail->next_ : head) = &m;
    tail = &m;
  }
  static void withdraw(ForkSafeMutex& m) {
    std::lock_guard lock(mutex);
    (m.prev_ != nullptr ? m.prev_->next_ : head) = m.next_;
    (m.next_ != nullptr ? m.next_->prev_ : tail) = m.prev_;
  }

  // Before the fork, on the forking thread: every member, so that none is copied held. The
  // members' holders wait for nothing while they hold them, so each wait here ends. (The
  // base class's lock: holding them all at once is this handler's privilege.)
  static void lock_all() {
    mutex.lock();
    for (ForkSafeMutex* m = head; m != nullptr; m = m->next_) m->std::mutex::lock();
  }
  static void unlock_all(bool in_child) {
    for (ForkSafeMutex* m = head; m != nullptr; m = m->next_) {
      if (in_child && m->in_child_) m->in_child_();
      m->std::mutex::unlock();
    }
    mutex.unlock();
  }
};

namespace {

void before_fork() { ForkSafeRegistry::lock_all(); }
void after_fork_in_parent() { ForkSafeRegistry::unlock_all(false); }
void after_fork_in_child() {
  generation.fetch_add(1, std::memory_order_relaxed);
  ForkSafeRegistry::unlock_all(true);
}

// Registered when the library loads: a fork made before any use must be handled too.
const bool registered = [] {
  pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
  return true;
}();

}  // namespace

uint64_t fork_generation() {
  (void)registered;
  return generation.load(std::memory_order_relaxed);
}

ForkSafeMutex::ForkSafeMutex(std::function<void()> in_child) : in_child_(std::move(in_child)) {
  (void)registered;
  ForkSafeRegistry::enrol(*this);
}

ForkSafeMutex::~ForkSafeMutex() { ForkSafeRegistry::withdraw(*this); }

void ForkSafeMutex::lock() {
  check_may_wait("a second ForkSafeMutex");
  std::mutex::lock();
  ++fork_safe_held;
}

bool ForkSafeMutex::try_lock() {
  if (!std::mutex::try_lock()) return false;
  ++fork_safe_held;
  return true;
}

void ForkSafeMutex::unlock() {
  --fork_safe_held;
  std::mutex::unlock();
}

}  // namespace dvr
