// Interpreter shutdown flag, and the thread states of native threads across os.fork.
#include "glue/gil.hpp"

#include <mutex>

#include "glue/errors.hpp"
#include "glue/ref.hpp"

namespace dvr::py {
namespace {
std::atomic<bool> exiting{false};
// The interpreter the module was imported into; set once, at import.
PyInterpreterState* interpreter = nullptr;

// Held while a native thread makes its thread state, and by a thread that forks from Python
// from the interpreter's "before" fork hook to its "after" hook (below).
//
// Making a state takes the interpreter's list lock (the HEAD lock) and links the state into
// the interpreter's list: a child forked meanwhile would copy a half-made state and a held
// lock, and hang in its own after-fork step. So fork waits for such a state to be made.
// It does so in the interpreter's own fork hooks, which run on the forking thread before the
// interpreter takes its own locks for the fork (3.13 takes the HEAD lock before the C
// library's fork handlers run, so a holder of a lock that those handlers wait for would wait
// for the HEAD lock in turn, and neither would move). The forking thread holds the interpreter
// lock while it waits here; a holder never asks for it.
std::mutex thread_state_mutex;

PyObject* before_fork(PyObject*, PyObject*) {
  thread_state_mutex.lock();
  Py_RETURN_NONE;
}

PyObject* after_fork(PyObject*, PyObject*) {
  thread_state_mutex.unlock();
  Py_RETURN_NONE;
}

PyMethodDef before_fork_def{"hold_thread_states", &before_fork, METH_NOARGS, nullptr};
PyMethodDef after_fork_def{"release_thread_states", &after_fork, METH_NOARGS, nullptr};

}  // namespace

bool interpreter_exiting() { return exiting.load(std::memory_order_acquire); }

void prepare_thread_states() {
  interpreter = PyInterpreterState_Get();
  Ref os = Ref::steal(check(PyImport_ImportModule("os")));
  Ref register_at_fork = Ref::steal(check(PyObject_GetAttrString(os.get(), "register_at_fork")));
  Ref before = Ref::steal(check(PyCFunction_NewEx(&before_fork_def, nullptr, nullptr)));
  Ref after = Ref::steal(check(PyCFunction_NewEx(&after_fork_def, nullptr, nullptr)));
  Ref no_args = Ref::steal(check(PyTuple_New(0)));
  Ref hooks = Ref::steal(check(Py_BuildValue("{sOsOsO}", "before", before.get(), "after_in_parent", after.get(),
                                             "after_in_child", after.get())));
  check(Ref::steal(PyObject_Call(register_at_fork.get(), no_args.get(), hooks.get())).get());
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
  check_may_wait("the lock that keeps thread states whole across a fork");
  std::lock_guard lock(thread_state_mutex);
  PyThreadState_New(interpreter);
  made_here = true;
  OwnThread::at_end(&give_back_thread_state);
}

void mark_interpreter_exiting() {
  gil_detail::finalising_thread = true;
  exiting.store(true, std::memory_order_release);
}

}  // namespace dvr::py
