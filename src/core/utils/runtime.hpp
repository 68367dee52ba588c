// Task runtimes: multi-threaded asio runtimes with I/O and timers, the process-wide cell that
// builds one on first use, and the SDK runtime that only the Bluetooth LE central uses.
#pragma once

#include <cstddef>
#include <memory>

#include <atomic>
#include <thread>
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
  // Stops accepting work, abandons queued handlers and joins the workers.
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  std::size_t threads() const { return threads_; }

 private:
  struct Worker {
    WorkerContext context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;
  };
  std::size_t threads_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
};

// Worker count of the runtimes: the hardware's concurrency, at least 2.
std::size_t default_worker_count();

// A process-wide runtime: built on first use in each process, once (a forked child builds its
// own and never touches its parent's, whose threads it does not have), and closed for good by
// close(). Closed is checked before anyone is handed an executor: a closed cell builds no
// runtime and hands out the parked executor, which no thread ever runs.
class RuntimeCell {
 public:
  RuntimeCell();
  RuntimeCell(const RuntimeCell&) = delete;
  RuntimeCell& operator=(const RuntimeCell&) = delete;

  // The executor of the runtime's next worker (building the runtime on first use); the
  // parked executor once the cell is closed. A build that fails (no thread can be started)
  // panics with the system's error, here and at every later use in this process.
  asio::any_io_executor executor();
  // Whether this process has built its runtime.
  bool built() const;
  // Closes the cell: stops this process's runtime if it was built (waiting for a build that
  // another thread has under way), and keeps every later runtime from being built, in this
  // process and in the children it forks afterwards.
  void close();
  bool closed() const;

 private:
  PerProcess<Runtime> runtimes_;
};

// The executor of a one-thread context that no thread ever runs: what is posted there is kept
// and never run. Handed out by closed runtime cells, so that I/O objects can still be made.
asio::any_io_executor parked_executor();

// The SDK runtime's cell (closed at interpreter exit).
RuntimeCell& sdk_runtime_cell();

}  // namespace dvr
