// A thread's forced unwind (the interpreter ending a thread with pthread_exit): never
// swallowed, and marked on the thread so that nothing on its way out touches Python.
#pragma once

namespace dvr {

// Inside a `catch (...)` handler: rethrows a thread's forced unwind (pthread_exit, which the
// interpreter uses to end a daemon thread that asks for its lock while it finalises), which
// must never be swallowed; returns for every other exception. Every catch-all in the library
// starts with it (or rethrows everything). It marks the thread as ended (below).
void rethrow_forced_unwind();

// Whether the interpreter is ending this thread: a forced unwind has passed one of the
// library's frames that watch for it. The interpreter lock guards and references then touch
// nothing of Python's on their way out (the thread holds no lock, and its Python thread
// state may be gone).
bool thread_being_ended();
// Marks the thread so; called where a forced unwind is caught on its way. On one of the
// library's own threads (an OwnThread) it does not return: such a thread is not unwound (its
// coroutine frames would swallow the unwind), it is parked for the rest of the process.
void note_thread_being_ended();

}  // namespace dvr
