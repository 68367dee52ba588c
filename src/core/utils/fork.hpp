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

// The lock order. A thread waits only for a lock that comes after every lock it holds, in:
//   1. the locks held around a call into Python, each in a PerProcess cell: a Bluetooth LE
//      delivery lock (ble/core.hpp);
//   2. the interpreter lock (the Python layer's guards, python/glue/gil.hpp), and the locks
//      that Python code takes and lets the interpreter lock go for (the interpreter's own
//      fork hooks take some);
//   3. the interpreter's import lock, which a fork takes after its "before" hooks;
//   4. the thread-state lock (python/glue/gil.cpp): held while a native thread makes its Python
//      thread state, and, before CPython 3.13, across fork() by a thread that forks, from the
//      C library's "prepare" handler on;
//      then the interpreter's list lock (the HEAD lock), which a thread that makes its state
//      takes under the thread-state lock, and which since CPython 3.13 a fork holds across
//      fork() (taking no thread-state lock then). One exception: where an allocation hook of
//      the interpreter's takes the interpreter lock (tracemalloc's), a thread that makes its
//      state waits for 2 under 4 while it allocates it, before it links it. So the one wait
//      for 4 with 2 held, a fork's, gives up after a second, and the fork goes on without 4;
//   5. the library's plain mutexes, whose holders wait for nothing but the wake-up of a
//      condition variable on that mutex: a callback slot's, the log bridge's cache lock, a
//      runtime's relief lock (which starts spares, never joins one), a runtime cell's build
//      lock (which starts the workers), the serial and TCP links' own, a device's open lock
//      (serial/serial_line.cpp: held across an open's system calls and the short pauses
//      between tries of a busy device, taken before the registry of lines' own);
//   6. the ForkSafeMutexes (below), whose holders wait for nothing at all.
// The paths that take several: a native thread's first call into Python (4 and the HEAD lock,
// let go, then 2); a thread that forks from Python (2, 3, then in the C library's fork
// handlers 4 before CPython 3.13 or the HEAD lock from 3.13 on, then 6); a fork from C (4 or
// nothing, then 6); the end of one of the library's threads (2: the thread state is freed
// under the interpreter lock, never under 4; the interpreter takes the HEAD lock in there); a
// relief (5, then a spare starts: no wait); the end of the runtimes, by the interpreter's exit
// hook or the process watcher (5 for a moment, then the joins of threads that may wait for 2,
// with none of 1 to 6 held: the exit hook gives the interpreter lock back first). No Python
// code runs under 4: a fork hook of the interpreter's may wait for the module's work.
//
// Checked where the library waits, where the check is built in (the development build,
// DVR_CHECK_LOCK_RULES): a breach prints what was waited for and aborts the process; elsewhere
// it costs nothing.
//   - check_may_wait: the calling thread is about to wait for `what` (another lock, the
//     interpreter lock, a thread, a value another thread builds), which it must not do while it
//     holds a ForkSafeMutex;
//   - check_may_wait_unlocked: it is about to wait for `what`, a lock of 1 or 4 or a thread,
//     which may wait for the interpreter lock in turn: it must hold neither a ForkSafeMutex
//     nor the interpreter lock (asked of the probe that the Python layer sets, where it has).
#ifdef DVR_CHECK_LOCK_RULES
void check_may_wait(const char* what);
void check_may_wait_unlocked(const char* what);
// Tells the check how to ask whether the calling thread holds the interpreter lock.
void set_interpreter_lock_probe(int (*holds)());
#else
inline void check_may_wait(const char*) {}
inline void check_may_wait_unlocked(const char*) {}
inline void set_interpreter_lock_probe(int (*)()) {}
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
