// Task runtimes: multi-threaded asio runtimes with I/O and timers, and the lazily built
// SDK runtime that only the Bluetooth LE central uses.
#pragma once

#include <cstddef>
#include <memory>

#include <atomic>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace dvr {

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
  std::size_t threads() const { return threads_; }

 private:
  struct Worker {
    asio::io_context context{1};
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

// A new strong reference to the SDK runtime, building it on first use.
std::shared_ptr<Runtime> sdk_runtime_handle();
// The SDK runtime itself, building it on first use.
Runtime& sdk_runtime();
// Whether the SDK runtime has been built (it is built only on first use).
bool sdk_runtime_built();
// Stops the SDK runtime if it was built (at interpreter exit).
void stop_sdk_runtime();

}  // namespace dvr
