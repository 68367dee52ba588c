// Task runtimes and the process's three runtime cells.
#include "utils/runtime.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <typeinfo>

#include <sched.h>

#include <asio/strand.hpp>

#include "utils/error.hpp"

namespace dvr {

RuntimeCell::RuntimeCell(std::size_t threads) : threads_(threads) {}

asio::any_io_executor RuntimeCell::executor() {
  Holder& h = holders_.get();
  if (!closed()) {
    if (Runtime* runtime = h.runtime.load(std::memory_order_acquire)) return runtime->executor();
  }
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

void RuntimeCell::close() {
  closed_.store(true, std::memory_order_release);
  Holder& h = holders_.get();
  Runtime* runtime = nullptr;
  {
    std::lock_guard lock(h.mutex);
    runtime = h.runtime.load(std::memory_order_relaxed);
  }
  if (runtime != nullptr) runtime->stop();
}

Runtime::Runtime(std::size_t threads)
    : threads_(std::max<std::size_t>(1, threads)), context_(static_cast<int>(threads_)) {
  workers_.reserve(threads_);
  try {
    for (std::size_t i = 0; i < threads_; ++i)
      workers_.emplace_back([this] {
        OwnThreadMark mark;
        context_.run();
      });
  } catch (...) {
    // A thread that cannot be started (the process is out of threads): join the ones already
    // running, since destroying a joinable thread would terminate the process, and report.
    stop();
    throw;
  }
}

Runtime::~Runtime() { stop(); }

asio::any_io_executor Runtime::executor() { return asio::make_strand(context_); }

void Runtime::stop() {
  if (stopped_.exchange(true)) return;
  context_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

bool runs_serially(const asio::any_io_executor& executor) {
  // By the type's identity: this asio's target<T>() casts to T without checking.
  return executor.target_type() == typeid(asio::strand<asio::io_context::executor_type>);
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
// Never run; one per process, as the I/O made on it is. One strand of it, so that every closed
// cell hands out the same executor.
struct Parked {
  asio::io_context context{1};
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(context);
};
PerProcess<Parked>* const parked = new PerProcess<Parked>();
RuntimeCell* const bridge_cell = new RuntimeCell();
RuntimeCell* const sdk_cell = new RuntimeCell();
RuntimeCell* const timer_cell = new RuntimeCell(1);
}  // namespace

asio::any_io_executor parked_executor() { return parked->get().strand; }

RuntimeCell& bridge_runtime_cell() { return *bridge_cell; }
RuntimeCell& sdk_runtime_cell() { return *sdk_cell; }
RuntimeCell& timer_runtime_cell() { return *timer_cell; }

void end_runtimes() {
  // The bridge's workers first: their jobs may wait on the other two, never the reverse.
  bridge_runtime_cell().close();
  sdk_runtime_cell().close();
  timer_runtime_cell().close();
}

bool runtimes_ended() { return bridge_runtime_cell().closed(); }

}  // namespace dvr
