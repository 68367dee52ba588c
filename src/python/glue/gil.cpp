// Interpreter shutdown flag, and the thread states of native threads across os.fork.
#include "glue/gil.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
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

// The thread-state lock: held while a native thread makes its thread state, and by a thread
// that forks from Python from the interpreter's "before" fork hook (below) until fork() has
// returned, in the parent and in the child (the C library's fork handlers, below).
//
// Making a state takes the interpreter's list lock (the HEAD lock) and links the state into
// the interpreter's list: a child forked meanwhile would copy a half-made state and a held
// lock, and hang in its own after-fork step. So fork waits for such a state to be made: in
// the interpreter's "before" fork hook, which runs on the forking thread before the
// interpreter takes its own locks for the fork (3.13 takes the HEAD lock before the C
// library's fork handlers run, so a holder of a lock that those handlers wait for would wait
// for the HEAD lock in turn, and neither would move). It lets the lock go in the C library's
// handlers after fork(), not in the interpreter's "after" hooks: those are Python code (a
// logging lock's release), which lets the interpreter lock go and waits to have it back.
//
// Its place in the lock order: gil.hpp.
std::mutex thread_state_mutex;
// Whether this thread holds the thread-state lock for a fork of its own (copied into the
// child with the forking thread), and how many forks made through the interpreter's hooks
// have begun inside that fork's "before" hooks and not yet run their "after" ones (a hook
// registered before the import runs after the module's, and may fork): the handlers of such
// a fork leave the lock to the outer one, which has not reached fork() yet.
thread_local bool held_for_fork = false;
thread_local int nested_forks = 0;

// Waits for the thread-state lock; never with the interpreter lock or a ForkSafeMutex held.
void lock_thread_states() {
  check_may_wait_unlocked("the thread-state lock");
  thread_state_mutex.lock();
}

void release_for_fork() {
  if (nested_forks > 0 || !std::exchange(held_for_fork, false)) return;
  thread_state_mutex.unlock();
}

// In the child, where the forking thread is the only one: a fork that no hook of the module's
// saw (fork() from C, a subprocess that forks inside the hooks of a fork that holds the lock
// and so lets it go there) may have copied the lock held by a thread that the child does not
// have, which would never let it go. Made anew then; libstdc++'s mutex ends with no call.
void release_in_child() {
  if (nested_forks > 0) return;
  if (std::exchange(held_for_fork, false)) {
    thread_state_mutex.unlock();
  } else {
    new (&thread_state_mutex) std::mutex;
  }
}

PyObject* before_fork(PyObject*, PyObject*) {
  if (held_for_fork) {  // a hook that forks again inside this fork
    ++nested_forks;
    Py_RETURN_NONE;
  }
  if (!thread_state_mutex.try_lock()) {
    // Its holder may be another thread inside its own fork, which needs the interpreter lock
    // to get through it: wait without it.
    std::unique_lock<std::mutex> lock;
    {
      GilRelease unlocked;
      lock_thread_states();
      lock = std::unique_lock(thread_state_mutex, std::adopt_lock);
    }  // taking the interpreter lock back may end the thread (an exiting interpreter): `lock` lets go then
    lock.release();
  }
  held_for_fork = true;
  Py_RETURN_NONE;
}

// After the fork, in the parent and in the child: normally a no-op, since the C library's
// fork handlers let the lock go as soon as fork() returns; it is there in case they did not
// run.
PyObject* after_fork(PyObject*, PyObject*) {
  if (nested_forks > 0) {
    --nested_forks;
  } else {
    release_for_fork();
  }
  Py_RETURN_NONE;
}

// The C library's handlers, after fork() in the parent and in the child: the lock guards the
// fork itself, not the hooks that run after it (Python code, which lets the interpreter lock
// go: a thread that waits for a thread state's making should not wait for them).
const bool c_handlers_registered = [] {
  pthread_atfork(nullptr, &release_for_fork, &release_in_child);
  return true;
}();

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

PyMethodDef before_fork_def{"hold_thread_states", &before_fork, METH_NOARGS, nullptr};
PyMethodDef after_fork_def{"release_thread_states", &after_fork, METH_NOARGS, nullptr};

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
