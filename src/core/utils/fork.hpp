// The fork rule: the fork generation, mutexes that fork() never copies held, and the check that
// no holder of one waits for anything.
//
// The rule every piece of process-wide state follows: it is either
//   - set once and read atomically (a flag, a count, a pointer published once), or
//   - guarded by a ForkSafeMutex, whose holder neither locks nor waits while it holds it, or
//   - built per process, in a PerProcess cell (utils/per_process.hpp), when it owns threads or
//     a lock that a thread may hold while it waits (a runtime, the timer's context, a serial
//     line's turn).
//
// Why: a child made by fork() holds copies of its parent's memory but only the thread that
// forked. A runtime whose workers stayed behind, a mutex that one of them held, a reactor
// shared with the parent: the child must not use, stop or destroy any of them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace dvr {

// The lock rule of ForkSafeMutex (below), checked where the library waits: the calling thread
// is about to wait for `what` (another lock, the interpreter lock, a thread, a value another
// thread builds), which it must not do while it holds a ForkSafeMutex. Where the check is
// built in (the development build, DVR_CHECK_LOCK_RULES), a breach prints what was waited for
// and aborts the process; elsewhere it costs nothing.
#ifdef DVR_CHECK_LOCK_RULES
void check_may_wait(const char* what);
#else
inline void check_may_wait(const char*) {}
#endif

// 0 in the process that loaded the library, one more in each child forked since (counted by a
// fork handler in the child, so a plain read suffices: no system call on the hot path).
uint64_t fork_generation();

// A mutex that fork() never copies held. Its fork handlers take every ForkSafeMutex before the
// fork (after the registry's own lock, in the order the mutexes were made) and release them
// after it, in the parent and in the child; in the child, `in_child` runs first, still under
// the lock, to drop what belonged to the parent's threads (their pending waits).
//
// The rule that keeps those handlers from deadlocking: a holder neither locks nor waits for
// anything while it holds the mutex: not another lock (the allocator's aside, which the C
// library itself holds across a fork), not the interpreter lock or a Python thread state
// (the forking thread holds the interpreter lock, and since CPython 3.13 its list lock too,
// before the handlers run), not a thread, not I/O. The handler then waits only for critical
// sections that end on their own. A lock whose holder may wait (one held around a call into
// Python) must live in a PerProcess cell instead. `check_may_wait` enforces the rule where
// the library waits.
//
// Declare it after the state it guards: it enrols for fork handling when it is made and
// withdraws when it is destroyed, so `in_child` never sees that state half made or gone.
class ForkSafeMutex : public std::mutex {
 public:
  explicit ForkSafeMutex(std::function<void()> in_child = nullptr);
  ~ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  // The mutex's own, for the rule's check: a holder that locks a second one breaks it.
  void lock();
  bool try_lock();
  void unlock();

 private:
  friend struct ForkSafeRegistry;
  std::function<void()> in_child_;
  ForkSafeMutex* prev_ = nullptr;
  ForkSafeMutex* next_ = nullptr;
};

}  // namespace dvr
