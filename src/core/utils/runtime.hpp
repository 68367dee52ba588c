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

#include "utils/lazy.hpp"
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

// A process-wide runtime: built on first use in each process (a forked child builds its own
// and never touches its parent's, whose threads it does not have), and closed for good by
// close(). A closed cell still hands out a runtime, stopped, so callers must ask closed()
// before they start work that someone waits for.
class RuntimeCell {
 public:
  // `name` names the runtime in the panic of a use after a failed build.
  explicit RuntimeCell(const char* name);
  RuntimeCell(const RuntimeCell&) = delete;
  RuntimeCell& operator=(const RuntimeCell&) = delete;

  std::shared_ptr<Runtime> handle() { return runtime(); }
  // The runtime itself, without a new reference (the cell keeps it for the process).
  Runtime& get() { return *runtime(); }
  // Whether this process has built its runtime.
  bool built() const;
  // Stops this process's runtime if it was built; every later handle() gets a stopped one.
  void close();
  bool closed() const;

 private:
  struct State {
    explicit State(const char* name) : runtime(name) {}
    Lazy<std::shared_ptr<Runtime>> runtime;
    std::atomic<bool> closed{false};
  };
  std::shared_ptr<Runtime>& runtime();
  PerProcess<State> states_;
};

// A new strong reference to the SDK runtime, building it on first use.
std::shared_ptr<Runtime> sdk_runtime_handle();
// The SDK runtime itself, building it on first use.
Runtime& sdk_runtime();
// The SDK runtime's cell (closed at interpreter exit).
RuntimeCell& sdk_runtime_cell();

}  // namespace dvr
