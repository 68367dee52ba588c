// Interpreter-lock guards that know about interpreter shutdown.
#pragma once

#include <atomic>

#include "glue/python.hpp"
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

// Whether this thread may release references: always, but once the interpreter finalises
// (it says it is no longer initialised then), only on the thread that finalises it.
inline bool may_release_references() { return Py_IsInitialized() || gil_detail::finalising_thread; }

// Gives a native thread a Python thread state that it keeps for its life, so repeated
// lock acquisitions on worker threads do not create and destroy one each time.
void pin_thread_state();
// Notes the interpreter whose thread states pin_thread_state makes (at import, lock held).
void note_interpreter();

// Takes the interpreter lock on any thread (a no-op re-entry when already held).
// `acquired()` is false when the interpreter is exiting; the caller must then skip Python.
class Gil {
 public:
  Gil() {
    // Also when finalising without the hook (it was never registered, or atexit was cleared):
    // a thread that asks for the lock then is ended by the interpreter.
    if (!interpreter_exiting() && Py_IsInitialized()) {
      // From the wait for the lock on, a runtime's worker may be held up: see Runtime.
      foreign_call_begin();
      pin_thread_state();
      state_ = PyGILState_Ensure();
      held_ = true;
    }
  }
  ~Gil() {
    if (!held_) return;
    PyGILState_Release(state_);
    foreign_call_end();
  }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  bool acquired() const { return held_; }

 private:
  PyGILState_STATE state_{};
  bool held_ = false;
};

// Releases the interpreter lock held by this thread for the guard's lifetime.
class GilRelease {
 public:
  GilRelease() : save_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(save_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* save_;
};

}  // namespace dvr::py
