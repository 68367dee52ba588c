// Task runtimes: multi-threaded asio pools with I/O and timers, and the lazily built
// SDK runtime that only the Bluetooth LE central uses.
#pragma once

#include <cstddef>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

namespace dvr {

class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return pool_.get_executor(); }
  // Stops accepting work, abandons queued handlers and joins the workers.
  void stop();
  std::size_t threads() const { return threads_; }

 private:
  std::size_t threads_;
  asio::thread_pool pool_;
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
