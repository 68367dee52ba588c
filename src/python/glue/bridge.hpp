// The asyncio bridge: asynchronous Python methods return a future of the caller's running
// event loop while their job runs as a C++ coroutine on the bridge runtime.
//
// Life of a job: the calling thread (holding the interpreter lock) converts the arguments,
// creates the future with `loop.create_future()` and spawns the job on a worker of the
// bridge runtime. The job never touches Python until it has its result; then it takes the
// interpreter lock, builds the Python value and schedules the completion on the loop thread
// with `call_soon_threadsafe`, where the future is completed only if it is not done yet.
// Cancelling the future cancels the job at its next suspension point (a done-callback emits
// the job's cancellation signal on the job's executor).
//
// Every executor a job runs on is a runtime worker with exactly one thread, so the job, its
// cancellation and the I/O objects of that executor are serialised without a strand.
//
// At interpreter exit the runtimes stop; a job asked for after that (from an exit handler
// that runs after the module's) gets a future that has failed already, so nothing waits
// for work that no thread will run.
#pragma once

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

// The runtime that runs every asynchronous Python call; built on first use, stopped at
// interpreter exit.
Runtime& bridge_runtime();
// Registers the interpreter-exit hook (at import).
void install_exit_hook();
// Stops accepting work and joins the runtimes' threads (called by the exit hook).
void shutdown_runtimes();
// Whether shutdown_runtimes() has run in this process.
bool runtimes_shut_down();

// The failure of a job asked for after the runtimes stopped.
inline constexpr const char* kShutDownText =
    "do_vereva_riv has shut down at interpreter exit and accepts no new work";

// A Python exception class and text, carried out of a job and raised when it is awaited.
struct JobFailure {
  PyObject* type;  // a static exception class such as PyExc_RuntimeError
  std::string message;
};

namespace bridge_detail {

// The control block of one job: its executor and cancellation signal, and the loop and
// future (strong references, released under the interpreter lock when the job completes;
// leaked if the runtime stops before that, since no interpreter lock can be had then).
struct Pending {
  explicit Pending(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;  // one thread: the signal is emitted where the job runs
  asio::cancellation_signal signal;
  PyObject* loop = nullptr;
  PyObject* future = nullptr;
  PyObject* canceller = nullptr;  // the future's done-callback, taken off when the job completes it
  // The runtimes have stopped: the future has failed already and the job must not start.
  bool refused = false;
};

// Creates the future on the running loop and the job's control block on `executor`, which
// must be a one-thread runtime worker (a broken invariant otherwise); raises asyncio's
// RuntimeError when no loop runs in this thread. After the runtimes stopped the future fails
// at once with kShutDownText, and `refused` is set.
std::shared_ptr<Pending> create_future(const asio::any_io_executor& executor);

// Schedules `value` (an exception instance when `is_exception`) as the future's outcome on
// the loop thread. Called with the interpreter lock held; takes the loop, the future and the
// canceller out of `pending`.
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
    value = make();
  } catch (...) {
    raise_current_exception();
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
// crash exception. Give the executor of the I/O objects the job uses (a client's port):
// the job then runs on the thread that serves them.
template <class T, class ToPython>
Ref spawn_future_on(const asio::any_io_executor& executor, asio::awaitable<T> job, ToPython to_python) {
  auto pending = bridge_detail::create_future(executor);
  if (pending->refused) return Ref::steal(std::exchange(pending->future, nullptr));
  Ref future = Ref::borrow(pending->future);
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
  return future;
}

template <class T>
Ref spawn_future_on(const asio::any_io_executor& executor, asio::awaitable<T> job) {
  if constexpr (std::is_void_v<T>) {
    return spawn_future_on(executor, std::move(job), [] { return Ref(); });
  } else {
    return spawn_future_on(executor, std::move(job), [](T&& v) { return to_py(v); });
  }
}

// The same on the next worker of the bridge runtime.
template <class T, class ToPython>
Ref spawn_future(asio::awaitable<T> job, ToPython to_python) {
  return spawn_future_on(bridge_runtime().executor(), std::move(job), std::move(to_python));
}
template <class T>
Ref spawn_future(asio::awaitable<T> job) {
  return spawn_future_on(bridge_runtime().executor(), std::move(job));
}

// Runs a task on the bridge runtime that nobody awaits (dispatch tasks, read loops).
template <class Task>
void spawn_detached(Task&& task) {
  if (runtimes_shut_down()) return;  // nothing would ever run it
  asio::co_spawn(bridge_runtime().executor(), std::forward<Task>(task), asio::detached);
}

}  // namespace dvr::py
