// Interpreter-lock guards that know about interpreter shutdown and about threads the
// interpreter ends.
//
// How the interpreter ends a thread: once it finalises, any thread but the finalising one that
// asks for the interpreter lock (to take it, or to take it back after a call let it go, as
// logging's handlers and any Python code may do) is ended where it asks, by pthread_exit. The
// forced unwind runs the destructors of every frame on its way; the thread holds no lock then
// and its thread state is not current (it may be freed already). A guard or a reference on
// that way must not touch Python: PyGILState_Release would abort the process ("must be
// current when releasing"), PyEval_RestoreThread would end the thread a second time inside a
// destructor, a decref would race the finalising thread. They tell such a thread by two marks:
//   - the thread's own (`thread_being_ended`), set where the library catches the unwind on its
//     way: the guards' own requests for the lock, every call into Python that runs Python code
//     (`call_watched`), every catch-all (on one of the library's own threads the unwind stops
//     there for good: see note_thread_being_ended);
//   - the interpreter's: it is no longer initialised once it finalises, and only the finalising
//     thread may then touch Python (for an unwind that starts where nothing watches, such as a
//     finaliser run by a decref).
// A program's thread then ends as a daemon thread does without the library.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include "glue/python.hpp"
#include "utils/forced_unwind.hpp"
#include "utils/fork.hpp"
#include "utils/own_thread.hpp"
#include "utils/runtime.hpp"

namespace dvr::py {

// Set by the module's atexit hook: from then on native threads must not take the
// interpreter lock (it may be finalising, and PyGILState_Ensure would hang the thread).
// The hook's thread is the one that finalises the interpreter.
bool interpreter_exiting();
void mark_interpreter_exiting();

namespace gil_detail {
inline thread_local bool finalising_thread = false;
}

// Whether this thread may still touch Python (release a reference, give back the lock it
// took): not once the interpreter is ending it, and, once the interpreter finalises, only on
// the thread that finalises it.
inline bool may_touch_python() {
  return !thread_being_ended() && (Py_IsInitialized() || gil_detail::finalising_thread);
}
inline bool may_release_references() { return may_touch_python(); }

// Runs `call`, a call into Python that may run Python code (and so let go of the lock and ask
// for it back), and marks this thread as being ended when the interpreter ends it in there:
// before any destructor of the caller's frame runs. Every other exception passes unchanged.
template <class Call>
decltype(auto) call_watched(Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (...) {
    rethrow_forced_unwind();  // marks the thread (utils/forced_unwind.hpp)
    throw;
  }
}

// The thread-state lock (gil.cpp) and the interpreter lock, in the lock order of
// utils/fork.hpp. A native thread makes its Python thread state under the thread-state lock
// while it holds no lock of Python's (the development build checks it,
// check_may_wait_unlocked); under it, it waits for the interpreter's HEAD lock, and for the
// interpreter lock only where an allocation hook of the interpreter's takes it (tracemalloc's),
// outside the linking of the state. A thread that forks takes it in the C library's
// "prepare" handler (before CPython 3.13, whose fork holds the HEAD lock itself), mostly with
// the interpreter lock held: so it waits at most a second and the fork then goes on without
// it, and it lets it go as soon as fork() returns: no Python code (no fork hook of the
// interpreter's) ever runs under it. A state is freed under the interpreter lock and never
// under the thread-state lock: the forking thread holds the interpreter lock across fork(),
// so no child copies a state half freed.
//
// Gives a native thread a Python thread state that it keeps for its life, so repeated
// lock acquisitions on worker threads do not create and destroy one each time. On one of the
// library's own threads the state is given back when the thread ends (a spare that ends idle),
// unless the process or the interpreter is ending by then.
void pin_thread_state();
// At import, lock held: notes the interpreter whose thread states pin_thread_state makes,
// and registers the fork handlers that keep those states whole across a fork.
void prepare_thread_states();

// Takes the interpreter lock on any thread (a no-op re-entry when already held).
// `acquired()` is false when the interpreter is exiting; the caller must then skip Python.
//
// On the library's own threads the guard's span is a foreign call (utils/own_thread.hpp): the
// Python code it runs, and the wait for the lock itself, may never end, so the exit hook
// waits for such a thread only a bounded time, and a runtime hands the rest of its work to
// another thread once the call has lasted kReliefAfter (utils/runtime.hpp).
class Gil {
 public:
  Gil() {
    // Also when finalising without the hook (it was never registered, or atexit was cleared):
    // a thread that asks for the lock then is ended by the interpreter. And not on a thread of
    // the library's once its runtimes are ending (the process watcher ends a process whose
    // program threads have all ended): no queued delivery calls Python then.
    if (!interpreter_exiting() && Py_IsInitialized() && !(OwnThread::current_life() != nullptr && runtimes_ended())) {
      foreign_.emplace();
      check_may_wait("the interpreter lock");
      pin_thread_state();
      state_ = call_watched([] { return PyGILState_Ensure(); });
      held_ = true;
    }
  }
  ~Gil() {
    if (held_ && may_touch_python()) PyGILState_Release(state_);
  }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  bool acquired() const { return held_; }

 private:
  std::optional<ForeignCall> foreign_;  // made first, ended last: the whole span
  PyGILState_STATE state_{};
  bool held_ = false;
};

// Releases the interpreter lock held by this thread for the guard's lifetime.
class GilRelease {
 public:
  GilRelease() : save_(PyEval_SaveThread()) {}
  // Takes the lock back. Where the interpreter finalises meanwhile (and this is not its
  // finalising thread), that ends the thread: the forced unwind must leave this destructor,
  // hence noexcept(false). On a thread the interpreter is ending already, does nothing.
  ~GilRelease() noexcept(false) {
    if (thread_being_ended()) return;
    check_may_wait("the interpreter lock");
    call_watched([this] { PyEval_RestoreThread(save_); });
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* save_;
};

}  // namespace dvr::py
