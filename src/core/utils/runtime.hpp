// Task runtimes: multi-threaded asio runtimes with I/O and timers, the process-wide cells that
// build one on first use, and the one path that ends them all.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "utils/process.hpp"

namespace dvr {

// Whether `executor` runs one handler at a time: a strand of a runtime (what
// Runtime::executor() hands out), so that a coroutine, its cancellation and its I/O objects
// never run on two threads at once.
bool runs_serially(const asio::any_io_executor& executor);

// Worker count of the runtimes: the processors this process may run on (its affinity, which
// `taskset` or a container's cpuset narrows), at least 2. More workers than processors only
// add threads that queue for the interpreter lock.
std::size_t default_worker_count();

// A multi-threaded runtime: one I/O context that every worker thread runs. Work is shared,
// not pinned: a handler runs on whichever worker is free, so a worker held up (inside a
// Python callback, a log handler, an update's callable) delays only the task it runs, while
// the other workers go on with every other client, stream and dispatch.
//
// What must not run on two threads at once (a coroutine with its cancellation, an object's
// I/O) runs on a strand: `executor()` hands out a new one at each call. A handler that
// completes on the thread that waited in the reactor runs there, with no hand-off.
class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A new strand of the runtime: what is posted to it runs in order, one handler at a time,
  // on any of the workers.
  asio::any_io_executor executor();
  // Stops accepting work, abandons queued handlers and joins the workers.
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  std::size_t threads() const { return threads_; }

 private:
  std::size_t threads_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{context_.get_executor()};
  std::vector<std::thread> workers_;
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

  // A new strand of the runtime (building the runtime on first use); the parked executor
  // once the cell is closed. A build that fails (no thread can be started)
  // panics with the system's error, here and at every later use in this process.
  asio::any_io_executor executor();
  // Whether this process has built its runtime.
  bool built();
  // Closes the cell: stops this process's runtime if it was built (waiting for a build that
  // another thread has under way), and keeps every later runtime from being built.
  void close();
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

// A strand of a context that no thread ever runs (one per process, always the same): what is
// posted there is kept and never run. Handed out by closed runtime cells, so that I/O objects
// can still be made.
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
// Taken by the interpreter's exit hook and by a process whose program threads have all
// ended (process.hpp). Safe to call again and from several threads.
void end_runtimes();
// Whether end_runtimes() was called in this process (or before the fork that made it).
bool runtimes_ended();

}  // namespace dvr
