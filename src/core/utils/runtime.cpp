// Task runtimes and the process-wide SDK runtime.
#include "utils/runtime.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "utils/error.hpp"

namespace dvr {

RuntimeCell::RuntimeCell() : runtimes_([] { return new Runtime(default_worker_count()); }) {}

asio::any_io_executor RuntimeCell::executor() {
  Runtime* runtime = nullptr;
  try {
    runtime = runtimes_.get_unless_closed();
  } catch (const std::system_error& e) {
    panic(e.what());
  }
  return runtime != nullptr ? runtime->executor() : parked_executor();
}

bool RuntimeCell::built() const { return runtimes_.built() != nullptr; }

void RuntimeCell::close() {
  if (Runtime* runtime = runtimes_.close()) runtime->stop();
}

bool RuntimeCell::closed() const { return runtimes_.closed(); }

Runtime::Runtime(std::size_t threads) : threads_(std::max<std::size_t>(1, threads)) {
  workers_.reserve(threads_);
  try {
    for (std::size_t i = 0; i < threads_; ++i) {
      auto worker = std::make_unique<Worker>();
      worker->thread = std::thread([ctx = &worker->context] {
        OwnThreadMark mark;
        ctx->run();
      });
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

namespace {

// Present in exactly the contexts that one runtime worker runs.
struct OneThreadMark : asio::execution_context::service {
  using key_type = OneThreadMark;
  static inline asio::execution_context::id id;
  explicit OneThreadMark(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  void shutdown() override {}
};

}  // namespace

WorkerContext::WorkerContext() : asio::io_context(1) { asio::make_service<OneThreadMark>(*this); }

bool runs_on_one_thread(const asio::any_io_executor& executor) {
  const auto* io = executor.target<asio::io_context::executor_type>();
  return io != nullptr && asio::has_service<OneThreadMark>(io->context());
}

std::size_t default_worker_count() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

asio::any_io_executor parked_executor() {
  // Never destroyed, never run; one per process, as the I/O made on it is.
  static auto* parked = new PerProcess<WorkerContext>();
  return parked->get().get_executor();
}

RuntimeCell& sdk_runtime_cell() {
  // Never destroyed: the SDK runtime lives until the process ends.
  static auto* cell = new RuntimeCell();
  return *cell;
}

}  // namespace dvr
