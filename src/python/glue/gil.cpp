// Interpreter shutdown flag.
#include "glue/gil.hpp"

#include <mutex>

#include "utils/process.hpp"

namespace dvr::py {
namespace {
std::atomic<bool> exiting{false};
// The interpreter the module was imported into; set once, at import.
PyInterpreterState* interpreter = nullptr;
ForkSafeMutex thread_state_mutex;
}

bool interpreter_exiting() { return exiting.load(std::memory_order_acquire); }
void note_interpreter() { interpreter = PyInterpreterState_Get(); }

void pin_thread_state() {
  thread_local bool pinned = false;
  if (pinned) return;
  pinned = true;
  // A thread that Python made (or that already holds a state) keeps its own.
  if (PyGILState_GetThisThreadState() != nullptr) return;
  // The state is made without the interpreter lock, and registers itself as this thread's
  // state for PyGILState_Ensure; its count starts at one, so later Ensure/Release pairs reuse
  // it and never delete it.
  //
  // Making it takes the interpreter's list lock, which a thread holding the interpreter lock
  // never waits for: a fork from Python copies that lock as it is, and a child whose copy is
  // held hangs in its own after-fork step. So it is made under a ForkSafeMutex, which fork
  // waits for (this holder waits for nothing but that short list lock).
  std::lock_guard lock(thread_state_mutex);
  PyThreadState_New(interpreter);
}

void mark_interpreter_exiting() {
  gil_detail::finalising_thread = true;
  exiting.store(true, std::memory_order_release);
}

}  // namespace dvr::py
