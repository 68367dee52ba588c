// Interpreter shutdown flag, and the thread states of native threads across os.fork.
#include "glue/gil.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <dlfcn.h>
#include <pthread.h>

#include "glue/errors.hpp"
#include "glue/ref.hpp"

namespace dvr::py {
namespace {
std::atomic<bool> exiting{false};
// The interpreter the module was imported into; set once, at import.
PyInterpreterState* interpreter = nullptr;

// The thread-state lock: held while a native thread makes its thread state, and across fork()
// by a thread that forks (the C library's fork handlers, below), where the interpreter does
// not itself keep thread states from being made during a fork.
//
// Making a state links it into the interpreter's list under the interpreter's list lock (the
// HEAD lock). Before CPython 3.13 a fork does not hold that lock: a child forked while a state
// was being linked would copy the list half linked and that lock held. So on those versions
// fork waits for a state being made to be whole: the C library's "prepare" handler takes this
// lock, mostly with the interpreter lock and the import lock held. Its holder waits for the
// HEAD lock, and, where an allocation hook of the interpreter's takes the interpreter lock
// (tracemalloc's), for the interpreter lock while it allocates the state or frees a spare one,
// before and after the linking. A fork therefore waits at most kForkWait and then goes on
// without the lock: a holder still not done then waits for the interpreter lock the fork
// holds, outside the linking, or was kept from running for that long. CPython 3.13 and later
// hold the HEAD lock across fork() themselves, and a holder of this lock waits for the HEAD
// lock: there the handler takes nothing. No Python code ever runs under this lock: the
// interpreter's own fork hooks (which may let the interpreter lock go, fork again, or wait
// for the module's work) run before and after the C library's handlers.
//
// Its place in the lock order: utils/fork.hpp.
//
// A plain mutex, which the fork's bounded wait tries in turns (try_lock_for_fork) rather than
// waiting on a timed lock: libstdc++'s timed mutex waits with pthread_mutex_clocklock, which
// GCC 12's ThreadSanitizer does not intercept, so it never saw the fork take the lock, read
// every release after a fork as the release of a lock nobody held, and could not check the
// making of thread states against forks.
std::mutex thread_state_mutex;
constexpr std::chrono::seconds kForkWait{1};
// Whether fork must take the thread-state lock (before CPython 3.13); set at import.
std::atomic<bool> fork_takes_lock{false};
// Whether the fork handlers below are registered (at the first import).
std::atomic<bool> fork_handlers_registered{false};
// Whether this thread holds the thread-state lock for the fork it is making.
thread_local bool held_for_fork = false;

// Waits for the thread-state lock to make a thread state: never with the interpreter lock or
// a ForkSafeMutex held.
void lock_thread_states() {
  check_may_wait_unlocked("the thread-state lock");
  thread_state_mutex.lock();
}

// Takes the thread-state lock for a fork if it comes free within kForkWait; false when it did
// not. A holder that can go on links its state within microseconds, so the tries come close
// together at first; one that waits for the interpreter lock, which the fork holds, goes on
// only after the fork, so later tries come a millisecond apart at most, and the wait ends at
// the deadline.
bool try_lock_for_fork() {
  using std::chrono::steady_clock;
  constexpr std::chrono::microseconds kFirstPause{10}, kLongestPause{1000};
  const steady_clock::time_point deadline = steady_clock::now() + kForkWait;
  steady_clock::duration pause = kFirstPause;
  while (!thread_state_mutex.try_lock()) {
    const steady_clock::time_point now = steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min<steady_clock::duration>(pause * 2, kLongestPause);
  }
  return true;
}

// The C library's fork handlers. "prepare" runs inside fork(), after the interpreter's
// "before" hooks; registered after the ForkSafeMutexes' handlers, it runs before theirs, so
// it waits holding none of them.
void lock_for_fork() {
  if (!fork_takes_lock.load(std::memory_order_relaxed)) return;
  check_may_wait("the thread-state lock, for a fork");
  held_for_fork = try_lock_for_fork();
}

void release_in_parent() {
  if (std::exchange(held_for_fork, false)) thread_state_mutex.unlock();
}

// In the child, where the forking thread is the only one: the lock is made anew, held by
// nobody. (A thread that was making its state held it when the fork took no lock; libstdc++'s
// mutex ends with no call.) The fork's own hold is let go first, as in the parent: where a
// checker follows the child (ThreadSanitizer does, when it saw the parent with one thread),
// it would otherwise count the lock as held still, and report the child's next making of a
// thread state as a double lock.
void release_in_child() {
  if (std::exchange(held_for_fork, false)) thread_state_mutex.unlock();
  new (&thread_state_mutex) std::mutex;
}

#ifdef DVR_CHECK_LOCK_RULES
// A thread holds the interpreter lock when its current thread state, which the interpreter
// hands out (every CPython exports the getter, under a name of its version, though the
// limited API leaves it out), is the state the interpreter keeps for that thread. Not
// PyGILState_Check: once a sub-interpreter has been made it answers yes on every thread, for
// good. Once the interpreter finalises the answer is no, as on every thread then.
PyThreadState* (*current_thread_state)() = nullptr;
int holds_interpreter_lock() {
  if (!Py_IsInitialized()) return 0;
  PyThreadState* current = current_thread_state();
  return current != nullptr && current == PyGILState_GetThisThreadState();
}
#endif


}  // namespace

bool interpreter_exiting() { return exiting.load(std::memory_order_acquire); }

void prepare_thread_states() {
  interpreter = PyInterpreterState_Get();
#ifdef DVR_CHECK_LOCK_RULES
  void* getter = dlsym(RTLD_DEFAULT, "PyThreadState_GetUnchecked");          // 3.13 on
  if (getter == nullptr) getter = dlsym(RTLD_DEFAULT, "_PyThreadState_UncheckedGet");  // before
  current_thread_state = reinterpret_cast<PyThreadState* (*)()>(getter);
  if (current_thread_state != nullptr) set_interpreter_lock_probe(&holds_interpreter_lock);
#endif
  // Py_Version is the running interpreter's, whatever headers the module was built with.
  fork_takes_lock.store(Py_Version < 0x030D0000, std::memory_order_relaxed);
  // Registered once, at the first import: after the library's own fork handlers (those of
  // the ForkSafeMutexes), so that its "prepare" runs before theirs.
  if (!fork_handlers_registered.exchange(true))
    pthread_atfork(&lock_for_fork, &release_in_parent, &release_in_child);
}

namespace {

// This thread's state, when pin_thread_state made it (a thread that Python made keeps its own).
thread_local bool pinned = false;
thread_local bool made_here = false;

// At the end of one of the library's threads: deletes the state pin_thread_state made. Its
// count is one (its making) plus the guard's: one release that keeps the lock, then the
// guard's own, which finds the count at zero and deletes the state, the lock held.
void give_back_thread_state() {
  if (!made_here) return;
  Gil gil;
  if (!gil.acquired() || !may_touch_python()) return;  // the process or the interpreter ends: it goes with them
  PyGILState_Release(PyGILState_LOCKED);
  made_here = false;
}

}  // namespace

void pin_thread_state() {
  if (pinned) return;
  pinned = true;
  // A thread that Python made (or that already holds a state) keeps its own.
  if (PyGILState_GetThisThreadState() != nullptr) return;
  // The state is made without the interpreter lock, and registers itself as this thread's
  // state for PyGILState_Ensure; its count starts at one, so later Ensure/Release pairs reuse
  // it and never delete it.
  lock_thread_states();
  std::lock_guard lock(thread_state_mutex, std::adopt_lock);
  PyThreadState_New(interpreter);
  made_here = true;
  OwnThread::at_end(&give_back_thread_state);
}

void mark_interpreter_exiting() {
  gil_detail::finalising_thread = true;
  exiting.store(true, std::memory_order_release);
}

}  // namespace dvr::py
