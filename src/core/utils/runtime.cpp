// Task runtimes and the process-wide SDK runtime.
#include "utils/runtime.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "utils/error.hpp"
#include "utils/lazy.hpp"

namespace dvr {
namespace {

Lazy<std::shared_ptr<Runtime>>& sdk_cell() {
  // Never destroyed: the SDK runtime lives until the process ends.
  static auto* cell = new Lazy<std::shared_ptr<Runtime>>("SDK_RUNTIME");
  return *cell;
}

std::shared_ptr<Runtime>& build_sdk_runtime() {
  return sdk_cell().get([] {
    try {
      return std::make_shared<Runtime>(default_worker_count());
    } catch (const std::system_error& e) {
      panic(e.what());
    }
  });
}

}  // namespace

Runtime::Runtime(std::size_t threads) : threads_(std::max<std::size_t>(1, threads)) {
  workers_.reserve(threads_);
  try {
    for (std::size_t i = 0; i < threads_; ++i) {
      auto worker = std::make_unique<Worker>();
      worker->thread = std::thread([ctx = &worker->context] { ctx->run(); });
      workers_.push_back(std::move(worker));
    }
  } catch (...) {
    // A thread that cannot be started (the process is out of threads): join the ones already
    // running, since destroying a joinable thread would terminate the process, and report.
    stop();
    throw;
  }
}

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::executor() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % threads_;
  return workers_[i]->context.get_executor();
}

void Runtime::stop() {
  if (stopped_.exchange(true)) return;
  for (auto& w : workers_) w->context.stop();
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

std::size_t default_worker_count() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

std::shared_ptr<Runtime> sdk_runtime_handle() { return build_sdk_runtime(); }
Runtime& sdk_runtime() { return *build_sdk_runtime(); }
bool sdk_runtime_built() { return sdk_cell().built(); }
void stop_sdk_runtime() {
  if (sdk_cell().built()) sdk_runtime().stop();
}

}  // namespace dvr
