// Task runtimes and the process's three runtime cells.
#include "utils/runtime.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <sched.h>

#include "utils/error.hpp"

namespace dvr {

RuntimeCell::RuntimeCell(std::size_t threads) : threads_(threads) {}

asio::any_io_executor RuntimeCell::executor() {
  Holder& h = holders_.get();
  if (!closed()) {
    if (Runtime* runtime = h.runtime.load(std::memory_order_acquire)) return runtime->executor();
  }
  // No thread of ours where the process's end cannot be read: it might keep the process.
  if (!closed() && !process_end_readable()) end_runtimes();
  check_may_wait("a runtime cell's build lock");
  std::lock_guard lock(h.mutex);
  // close() sets the flag before it takes the mutex: a build either finishes before close()
  // looks (and is stopped by it) or sees the flag here and does not start.
  if (closed()) return parked_executor();
  if (h.failure) {
    try {
      std::rethrow_exception(h.failure);
    } catch (const std::system_error& e) {
      panic(e.what());
    }
  }
  if (h.runtime.load(std::memory_order_relaxed) == nullptr) {
    try {
      h.runtime.store(new Runtime(threads_), std::memory_order_release);
    } catch (const std::system_error& e) {
      h.failure = std::current_exception();
      panic(e.what());
    }
  }
  return h.runtime.load(std::memory_order_relaxed)->executor();
}

bool RuntimeCell::built() { return holders_.get().runtime.load(std::memory_order_acquire) != nullptr; }

void RuntimeCell::close(std::optional<OwnThread::Clock::time_point> leave_at) {
  closed_.store(true, std::memory_order_release);
  Holder& h = holders_.get();
  Runtime* runtime = nullptr;
  {
    check_may_wait("a runtime cell's build lock");
    std::lock_guard lock(h.mutex);
    runtime = h.runtime.load(std::memory_order_relaxed);
  }
  if (runtime != nullptr) runtime->stop(leave_at);
}

Runtime::Runtime(std::size_t threads) : threads_(std::max<std::size_t>(1, threads)) {
  workers_.reserve(threads_);
  try {
    for (std::size_t i = 0; i < threads_; ++i) {
      auto worker = std::make_unique<Worker>();
      worker->thread = OwnThread([ctx = &worker->context] { ctx->run(); });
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

void Runtime::stop(std::optional<OwnThread::Clock::time_point> leave_at) {
  if (stopped_.exchange(true)) return;
  for (auto& w : workers_) w->context.stop();
  for (auto& w : workers_) {
    if (!w->thread.joinable()) continue;
    if (leave_at)
      w->thread.join_until(*leave_at);
    else
      w->thread.join();
  }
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
  cpu_set_t allowed;
  // The machine's count when the mask does not fit a cpu_set_t (over 1024 processors).
  const std::size_t processors = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                                     ? static_cast<std::size_t>(CPU_COUNT(&allowed))
                                     : std::thread::hardware_concurrency();
  return std::max<std::size_t>(2, processors);
}

// The cells of this file are made when the library loads (see utils/process.hpp) and never
// destroyed: work may still be queued on them while the process exits.
namespace {
// Never run; one per process, as the I/O made on it is.
PerProcess<WorkerContext>* const parked_contexts = new PerProcess<WorkerContext>();
RuntimeCell* const bridge_cell = new RuntimeCell();
RuntimeCell* const sdk_cell = new RuntimeCell();
RuntimeCell* const timer_cell = new RuntimeCell(1);
}  // namespace

asio::any_io_executor parked_executor() { return parked_contexts->get().get_executor(); }

RuntimeCell& bridge_runtime_cell() { return *bridge_cell; }
RuntimeCell& sdk_runtime_cell() { return *sdk_cell; }
RuntimeCell& timer_runtime_cell() { return *timer_cell; }

void end_runtimes(std::optional<OwnThread::Clock::time_point> leave_at) {
  // The bridge's workers first: their jobs may wait on the other two, never the reverse.
  bridge_runtime_cell().close(leave_at);
  sdk_runtime_cell().close(leave_at);
  timer_runtime_cell().close(leave_at);
}

bool runtimes_ended() { return bridge_runtime_cell().closed(); }

}  // namespace dvr
