// Interpreter shutdown flag.
#include "glue/gil.hpp"

namespace dvr::py {
namespace {
std::atomic<bool> exiting{false};
}

bool interpreter_exiting() { return exiting.load(std::memory_order_acquire); }
void pin_thread_state() {
  thread_local bool pinned = false;
  if (pinned) return;
  pinned = true;
  // A thread that Python made (or that already holds a state) keeps its own.
  if (PyGILState_GetThisThreadState() != nullptr) return;
  // Ensure creates the state and takes the lock; SaveThread releases the lock but keeps the
  // state, whose count stays at one, so later Ensure/Release pairs reuse it.
  PyGILState_Ensure();
  PyEval_SaveThread();
}

void mark_interpreter_exiting() {
  gil_detail::finalising_thread = true;
  exiting.store(true, std::memory_order_release);
}

}  // namespace dvr::py
