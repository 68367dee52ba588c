// Task runtimes: multi-threaded asio runtimes with I/O and timers, the process-wide cells that
// build one on first use, and the one path that ends them all.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "utils/process.hpp"

namespace dvr {

// The I/O context of one runtime worker: run by exactly one thread, and marked so by a
// service of its own (asio's contexts have no dynamic type to tell them by).
class WorkerContext : public asio::io_context {
 public:
  WorkerContext();
};

// Whether `executor` is a runtime worker's (one thread runs everything posted to it, so its
// handlers never run concurrently and need no strand).
bool runs_on_one_thread(const asio::any_io_executor& executor);

// Worker count of the runtimes: the processors this process may run on (its affinity, which
// `taskset` or a container's cpuset narrows), at least 2. More workers than processors only
// add threads that queue for the interpreter lock.
std::size_t default_worker_count();

// One I/O context per worker thread, handed out in turn by `executor()`.
//
// Why not one pool that every thread serves: there a reply read by the thread that waits in
// epoll is handed to another thread to run its handler, and each hand-off costs a thread
// wake-up. Work that stays on one executor (a client's port and its jobs) here stays on one
// thread, while separate pieces of work still spread over all threads.
class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of the next worker, round robin.
  asio::any_io_executor executor();
  // Stops accepting work, abandons queued handlers and joins the workers. With `leave_at`, a
  // worker still inside a call into Python then is left behind instead (OwnThread::join_until).
  void stop(std::optional<OwnThread::Clock::time_point> leave_at = std::nullopt);
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  std::size_t threads() const { return threads_; }

 private:
  struct Worker {
    WorkerContext context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    OwnThread thread;
  };
  std::size_t threads_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
};

// A process-wide runtime: built on first use in each process, once (a forked child builds its
// own and never touches its parent's, whose threads it does not have), and closed for good by
// close(). A child forked after close() inherits the closed state: it runs no work either.
class RuntimeCell {
 public:
  explicit RuntimeCell(std::size_t threads = default_worker_count());
  RuntimeCell(const RuntimeCell&) = delete;
  RuntimeCell& operator=(const RuntimeCell&) = delete;

  // The executor of the runtime's next worker (building the runtime on first use); the
  // parked executor once the cell is closed. A build that fails (no thread can be started)
  // panics with the system's error, here and at every later use in this process.
  asio::any_io_executor executor();
  // Whether this process has built its runtime.
  bool built();
  // Closes the cell: stops this process's runtime if it was built (waiting for a build that
  // another thread has under way), and keeps every later runtime from being built. `leave_at`
  // as for Runtime::stop.
  void close(std::optional<OwnThread::Clock::time_point> leave_at = std::nullopt);
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  // This process's runtime. The mutex is taken only to build it or to close the cell (a
  // builder holds it while it starts the threads); a child has its own, never the parent's.
  struct Holder {
    std::mutex mutex;
    std::atomic<Runtime*> runtime{nullptr};
    std::exception_ptr failure;
    // Owns the runtime: a cell destroyed in the process that built it joins the workers and
    // frees them (the process-wide cells are never destroyed).
    ~Holder() { delete runtime.load(std::memory_order_acquire); }
  };
  std::size_t threads_;
  std::atomic<bool> closed_{false};  // copied by fork: closed in the parent, closed in the child
  PerProcess<Holder> holders_;
};

// The executor of a one-thread context that no thread ever runs: what is posted there is kept
// and never run. Handed out by closed runtime cells, so that I/O objects can still be made.
asio::any_io_executor parked_executor();

// The process's runtimes, each built on first use:
// the runtime that runs every asynchronous Python call and the library's other tasks,
RuntimeCell& bridge_runtime_cell();
// the SDK runtime, which only the Bluetooth LE central uses,
RuntimeCell& sdk_runtime_cell();
// and the timer facility's one thread, which watches the firmware update's sleeps.
RuntimeCell& timer_runtime_cell();

// The one path that ends the library's threads in this process: closes the three cells above
// (joining their workers), so that no work runs any more and no runtime is built again.
// Taken by the interpreter's exit hook (which leaves workers still inside Python at `leave_at`
// behind), by the process watcher once the program's threads have all ended, and where no
// thread may be started (process.hpp). Safe to call again and from several threads.
void end_runtimes(std::optional<OwnThread::Clock::time_point> leave_at = std::nullopt);
// Whether end_runtimes() was called in this process (or before the fork that made it).
bool runtimes_ended();

}  // namespace dvr
