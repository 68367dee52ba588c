// Task runtimes and the process-wide SDK runtime.
#include "utils/runtime.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "utils/error.hpp"
#include "utils/lazy.hpp"

namespace dvr {
namespace {

RuntimeCell& sdk_cell() {
  // Never destroyed: the SDK runtime lives until the process ends.
  static auto* cell = new RuntimeCell("SDK_RUNTIME");
  return *cell;
}

}  // namespace

RuntimeCell::RuntimeCell(const char* name) : states_([name] { return new State(name); }) {}

std::shared_ptr<Runtime>& RuntimeCell::runtime() {
  State& s = states_.get();
  return s.runtime.get([&s] {
    // After close() nothing may start threads any more: the runtime is born stopped.
    return std::make_shared<Runtime>(s.closed.load(std::memory_order_acquire) ? 0 : default_worker_count());
  });
}

bool RuntimeCell::built() const {
  const State* s = states_.built();
  return s != nullptr && s->runtime.built();
}

void RuntimeCell::close() {
  State& s = states_.get();
  s.closed.store(true, std::memory_order_release);
  if (s.runtime.built()) get().stop();
}

bool RuntimeCell::closed() const {
  const State* s = states_.built();
  return s != nullptr && s->closed.load(std::memory_order_acquire);
}

Runtime::Runtime(std::size_t threads) : threads_(std::max<std::size_t>(1, threads)) {
  workers_.reserve(threads_);
  if (threads == 0) {
    // A runtime that never runs: its executor exists, its queue is never served.
    workers_.push_back(std::make_unique<Worker>());
    stopped_ = true;
    return;
  }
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

std::shared_ptr<Runtime> sdk_runtime_handle() {
  try {
    return sdk_cell().handle();
  } catch (const std::system_error& e) {
    panic(e.what());
  }
}
Runtime& sdk_runtime() { return *sdk_runtime_handle(); }
RuntimeCell& sdk_runtime_cell() { return sdk_cell(); }

}  // namespace dvr
