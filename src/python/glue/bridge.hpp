// The asyncio bridge: asynchronous Python methods return a future of the caller's running
// event loop while their job runs as a C++ coroutine on the bridge runtime.
//
// Life of a job: the calling thread (holding the interpreter lock) converts the arguments,
// creates the future with `loop.create_future()` and spawns the job on a strand of the
// bridge runtime. The job never touches Python until it has its result; then it takes the
// interpreter lock, builds the Python value and schedules the completion on the loop thread
// with `call_soon_threadsafe`, where the future is completed only if it is not done yet.
// Cancelling the future cancels the job at its next suspension point (a done-callback emits
// the job's cancellation signal on the job's executor).
//
// Every executor a job runs on is a strand of the bridge runtime, so the job, its cancellation
// and the I/O objects of that strand never run on two threads at once, while the runtime's
// workers share all the jobs: a worker held up in a Python call delays only its own job.
//
// At interpreter exit the runtimes stop. Every job still pending then fails with the
// shut-down RuntimeError, and so does a job asked for after that (from an exit handler that
// runs after the module's): nothing waits for work that no thread will run. A worker inside a
// Python call then (a callback or log handler that blocks) is waited for kExitPatience at most,
// then left to the interpreter as a daemon thread is.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "glue/convert.hpp"
#include "glue/errors.hpp"
#include "glue/gil.hpp"
#include "utils/runtime.hpp"

namespace dvr::py {

// The runtime that runs every asynchronous Python call; built on first use, closed at
// interpreter exit (its executor is then the parked one).
RuntimeCell& bridge_runtime();
// Registers the interpreter-exit hook (at import).
void install_exit_hook();
// Fails every pending job, refuses new ones and joins the runtimes' threads (called by the
// exit hook, with the interpreter lock held).
void shutdown_runtimes();

// How long the exit hook waits for workers that are inside a Python call (a message callback,
// an update's callable, a logging handler, a future's completion) before it lets the
// interpreter exit with them there: the runtimes' own bound (kEndPatience). Without the module
// such code would run on a daemon thread, which the interpreter does not wait for at all; a
// second lets calls that are about to end finish.
inline constexpr std::chrono::milliseconds kExitPatience = kEndPatience;

// The failure of a job pending when the runtimes stopped, or asked for after that.
inline constexpr const char* kShutDownText =
    "do_vereva_riv has shut down at interpreter exit and accepts no new work";

// A Python exception class and text, carried out of a job and raised when it is awaited.
struct JobFailure {
  PyObject* type;  // a static exception class such as PyExc_RuntimeError
  std::string message;
};

namespace bridge_detail {

// The control block of one job: its executor and cancellation signal, and the loop and
// future (strong references, released under the interpreter lock when the job completes or
// when the exit hook fails it).
struct Pending {
  explicit Pending(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;  // a strand: the signal is emitted beside the job, never during it
  asio::cancellation_signal signal;
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  PyObject* canceller = nullptr;  // the future's done-callback, taken off when the job completes it
  // The bridge's list of unfinished jobs (under the interpreter lock); `listed` keeps the
  // block alive while it is on the list.
  std::shared_ptr<Pending> listed;
  Pending* prev = nullptr;
  Pending* next = nullptr;
};

// A job's control block and its future; `pending` is null when the bridge refused the job
// (after the exit hook): its future fails with kShutDownText and the job must not start.
struct NewJob {
  std::shared_ptr<Pending> pending;
  Ref future;
};

// Creates the future on the running loop and the job's control block on `executor`, which
// must be a strand of a runtime (a broken invariant otherwise); raises asyncio's
// RuntimeError when no loop runs in this thread.
NewJob create_future(const asio::any_io_executor& executor);

// Schedules `value` (an exception instance when `is_exception`) as the future's outcome on
// the loop thread, and takes the job off the list of unfinished ones. Called with the
// interpreter lock held; takes the loop, the future and the canceller out of `pending`, so a
// second completion of the same job (the exit hook's and the job's own) does nothing.
void schedule_completion(Pending& pending, Ref value, bool is_exception);

// Completes the job's future with what `make` builds under the interpreter lock: a value,
// or a throw for an exception (JobFailure, PyError, Panic).
template <class Make>
void complete(Pending& pending, Make&& make) {
  Gil gil;
  if (!gil.acquired()) return;  // the interpreter is exiting
  if (pending.future == nullptr) return;
  Ref value;
  bool is_exception = false;
  try {
    value = call_watched(make);
  } catch (...) {
    raise_current_exception();  // lets a forced unwind through
    value = fetch_exception();
    is_exception = true;
  }
  schedule_completion(pending, std::move(value), is_exception);
}

// Rethrows a job's exception as the Python exception its future gets.
[[noreturn]] void rethrow_as_failure(std::exception_ptr error);

}  // namespace bridge_detail

// Starts `job` on `executor` and returns the asyncio future. `to_python(T&&) ->
// Ref` converts the job's value under the interpreter lock; a void job resolves to the empty
// tuple. The job may throw JobFailure; any other exception completes the future with the
// crash exception. Give the strand of the I/O objects the job uses (a client's port): the
// job then runs serialised with them.
template <class T, class ToPython>
Ref spawn_future_on(const asio::any_io_executor& executor, asio::awaitable<T> job, ToPython to_python) {
  bridge_detail::NewJob created = bridge_detail::create_future(executor);
  if (!created.pending) return std::move(created.future);
  std::shared_ptr<bridge_detail::Pending> pending = std::move(created.pending);
  asio::co_spawn(pending->executor, std::move(job),
                 asio::bind_cancellation_slot(
                     pending->signal.slot(),
                     [pending, to_python = std::move(to_python)](std::exception_ptr error, auto... value) mutable {
                       bridge_detail::complete(*pending, [&]() -> Ref {
                         if (error) bridge_detail::rethrow_as_failure(error);
                         if constexpr (sizeof...(value) == 0) {
                           return Ref::steal(expect(PyTuple_New(0)));
                         } else {
                           return to_python(std::move(value)...);
                         }
                       });
                     }));
  return std::move(created.future);
}

template <class T>
Ref spawn_future_on(const asio::any_io_executor& executor, asio::awaitable<T> job) {
  if constexpr (std::is_void_v<T>) {
    return spawn_future_on(executor, std::move(job), [] { return Ref(); });
  } else {
    return spawn_future_on(executor, std::move(job), [](T&& v) { return to_py(v); });
  }
}

// The same on a new strand of the bridge runtime.
template <class T, class ToPython>
Ref spawn_future(asio::awaitable<T> job, ToPython to_python) {
  return spawn_future_on(bridge_runtime().executor(), std::move(job), std::move(to_python));
}
template <class T>
Ref spawn_future(asio::awaitable<T> job) {
  return spawn_future_on(bridge_runtime().executor(), std::move(job));
}

// Runs a task that nobody awaits (dispatch tasks, read loops) on `executor`.
template <class Task>
void spawn_detached_on(const asio::any_io_executor& executor, Task&& task) {
  asio::co_spawn(executor, std::forward<Task>(task), asio::detached);
}

// The same on a new strand of the bridge runtime. After the exit hook it goes to the parked
// executor, where it never runs.
template <class Task>
void spawn_detached(Task&& task) {
  spawn_detached_on(bridge_runtime().executor(), std::forward<Task>(task));
}

}  // namespace dvr::py
