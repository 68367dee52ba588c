// Task runtimes and the process's three runtime cells.
#include "utils/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>
#include <typeinfo>

#include <sched.h>

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "utils/error.hpp"
#include "utils/process_end.hpp"
#include "utils/test_knob.hpp"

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

bool RuntimeCell::close(std::optional<OwnThread::Clock::time_point> leave_at) {
  closed_.store(true, std::memory_order_release);
  Holder& h = holders_.get();
  Runtime* runtime = nullptr;
  {
    check_may_wait("a runtime cell's build lock");
    std::lock_guard lock(h.mutex);
    runtime = h.runtime.load(std::memory_order_relaxed);
  }
  return runtime == nullptr || runtime->stop(leave_at);
}

namespace runtime_detail {

// A thread that runs a lane: its worker, or a spare that relieves the worker.
struct Runner {
  Lane* lane = nullptr;  // guarded by the runtime's mutex
  // Its thread's life: when its current foreign call began, read by the watcher.
  const OwnThread::Life* life = nullptr;
  int64_t foreign_since() const { return life->foreign_since.load(); }
};

struct Lane {
  // Told that more than one thread may run it (a spare beside its worker): what a handler posts
  // goes to the context's queue at once, where a spare finds it. (Told that one thread runs
  // it, a context keeps what a handler posts in that thread's own queue until the handler
  // returns: a worker held up in Python would keep it from any spare.) One thread runs it
  // nearly always, so this costs an uncontended lock per post and wakes nobody.
  asio::io_context context{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::vector<Runner*> runners;  // guarded by the runtime's mutex
};

struct Spare {
  Runner runner;
  std::condition_variable wake;  // with the runtime's mutex
  bool ended = false;            // its body has returned (guarded by the runtime's mutex)
  OwnThread thread;
};

}  // namespace runtime_detail

namespace {

using Clock = std::chrono::steady_clock;

// On the clock of OwnThread::Life::foreign_since.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

constexpr int64_t kReliefAfterNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kReliefAfter).count();
// The watcher stops looking once no call into Python has been under way for this long and no
// spare is left to join, and sleeps until the next call begins.
constexpr std::chrono::milliseconds kWatchIdle{500};

// kSpareIdle, or the tests' shorter one (utils/test_knob.hpp).
std::chrono::milliseconds spare_idle() {
  return utils::test_limits().spare_idle.value_or(kSpareIdle);
}

}  // namespace

Runtime::Runtime(std::size_t threads) : threads_(std::max<std::size_t>(1, threads)) {
  lanes_.reserve(threads_);
  for (std::size_t i = 0; i < threads_; ++i) lanes_.push_back(std::make_unique<Lane>());
  workers_.reserve(threads_);
  try {
    for (std::size_t i = 0; i < threads_; ++i)
      workers_.emplace_back([this, lane = lanes_[i].get()] { run_lane(*lane); });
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
  return asio::make_strand(lanes_[i]->context);
}

void Runtime::foreign_call_began(void* runtime) {
  auto* self = static_cast<Runtime*>(runtime);
  if (!self->watching_.load()) self->wake_watcher();
}

void Runtime::run_lane(Lane& lane) {
  Runner me;
  me.lane = &lane;
  me.life = OwnThread::current_life();
  {
    std::lock_guard lock(mutex_);
    lane.runners.push_back(&me);
  }
  OwnThread::on_foreign_call(&Runtime::foreign_call_began, this);
  lane.context.run();
  OwnThread::on_foreign_call(nullptr, nullptr);
  std::lock_guard lock(mutex_);
  std::erase(lane.runners, &me);
}

void Runtime::wake_watcher() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  watching_.store(true);
  if (!watcher_.joinable()) {
    try {
      watcher_ = OwnThread([this] { watch(); });
    } catch (const std::system_error&) {
      watching_.store(false);  // no thread to be had: the next call tries again
      return;
    }
  }
  watch_wake_.notify_one();
}

// Every kReliefAfter while calls into Python are under way: a lane whose every runner has
// been inside one for kReliefAfter gets a spare.
void Runtime::watch() {
  std::unique_lock lock(mutex_);
  Clock::time_point last_call = Clock::now();
  while (!stopping_) {
    if (!watching_.load()) {
      watch_wake_.wait(lock, [&] { return stopping_ || watching_.load(); });
      last_call = Clock::now();
      continue;
    }
    if (watch_wake_.wait_for(lock, kReliefAfter, [&] { return stopping_; })) break;
    // Spares whose threads have ended are joined, outside the lock, before any is counted
    // against kMaxSpares. (A spare's body returns some time before: its thread then gives back
    // its Python thread state, which may wait for the interpreter lock, and the watcher must
    // not wait with it.)
    std::vector<std::unique_ptr<Spare>> ended;
    for (auto& spare : spares_)
      if (spare->ended && spare->thread.life()->ended.load(std::memory_order_acquire))
        ended.push_back(std::move(spare));
    std::erase(spares_, nullptr);
    if (!ended.empty()) {
      lock.unlock();
      for (auto& spare : ended) spare->thread.join();
      lock.lock();
    }
    const int64_t now = now_ns();
    bool calls = false;
    for (auto& lane : lanes_) {
      bool held_up = !lane->runners.empty();
      for (Runner* r : lane->runners) {
        const int64_t since = r->foreign_since();
        calls = calls || since != 0;
        held_up = held_up && since != 0 && now - since >= kReliefAfterNs;
      }
      if (held_up) relieve(*lane);
    }
    if (calls) {
      last_call = Clock::now();
    } else if (Clock::now() - last_call > kWatchIdle && spares_.empty()) {
      // A call that begins from now on finds watching_ false and wakes the watcher; one that
      // began before it was stored is seen here (both sides store, then load, sequentially
      // consistent).
      watching_.store(false);
      for (auto& lane : lanes_)
        for (Runner* r : lane->runners)
          if (r->foreign_since() != 0) watching_.store(true);
    }
  }
}

// With the mutex held: hands `lane` to an idle spare, or to a new one (at most kMaxSpares).
void Runtime::relieve(Lane& lane) {
  Spare* chosen = nullptr;
  for (auto& spare : spares_)
    if (!spare->ended && spare->runner.lane == nullptr) {
      chosen = spare.get();
      break;
    }
  if (chosen == nullptr) {
    if (spares_.size() >= kMaxSpares) return;
    auto spare = std::make_unique<Spare>();
    Spare* made = spare.get();
    try {
      spare->thread = OwnThread([this, made] { spare_body(*made); });
    } catch (const std::system_error&) {
      return;  // no thread to be had: the next look tries again
    }
    spare->runner.life = spare->thread.life();
    spares_.push_back(std::move(spare));
    chosen = made;
  }
  chosen->runner.lane = &lane;
  lane.runners.push_back(&chosen->runner);
  chosen->wake.notify_one();
}

bool Runtime::others_ready(const Lane& lane, const Runner& self) const {
  for (const Runner* r : lane.runners)
    if (r != &self && r->foreign_since() == 0) return true;
  return false;
}

// A spare: runs the lane it is given until another of the lane's runners is out of Python
// again, then waits for the next; ends after kSpareIdle with nothing to do.
void Runtime::spare_body(Spare& spare) {
  OwnThread::on_foreign_call(&Runtime::foreign_call_began, this);
  std::unique_lock lock(mutex_);
  while (spare.wake.wait_for(lock, spare_idle(), [&] { return stopping_ || spare.runner.lane != nullptr; })) {
    if (stopping_) break;
    Lane& lane = *spare.runner.lane;
    do {
      lock.unlock();
      lane.context.run_one_for(kReliefAfter);
      lock.lock();
    } while (!stopping_ && !others_ready(lane, spare.runner));
    std::erase(lane.runners, &spare.runner);
    spare.runner.lane = nullptr;
    // The worker may sleep while the reactor's turn waits in the queue (a context that puts
    // the reactor's turn back wakes no other thread for it): this wakes it.
    asio::post(lane.context, [] {});
  }
  if (spare.runner.lane != nullptr) std::erase(spare.runner.lane->runners, &spare.runner);
  spare.runner.lane = nullptr;
  spare.ended = true;
  OwnThread::on_foreign_call(nullptr, nullptr);
}

std::size_t Runtime::spare_threads() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(spares_.begin(), spares_.end(), [](const auto& s) { return !s->ended; }));
}

bool Runtime::stop(std::optional<OwnThread::Clock::time_point> leave_at) {
  if (stopped_.exchange(true)) return !left_behind_.load();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& spare : spares_) spare->wake.notify_one();
  }
  watch_wake_.notify_one();
  for (auto& lane : lanes_) lane->context.stop();
  // A worker or a spare may be inside a call into Python that never ends (the watcher never is).
  bool joined = true;
  const auto join = [&](OwnThread& t) {
    if (!t.joinable()) return;
    if (leave_at)
      joined = t.join_until(*leave_at) && joined;
    else
      t.join();
  };
  for (auto& t : workers_) join(t);
  if (watcher_.joinable()) watcher_.join();
  // The watcher is gone: nothing adds spares any more.
  for (auto& spare : spares_) join(spare->thread);
  left_behind_.store(!joined);
  return joined;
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

// The cells of this file are made when the library loads (see utils/per_process.hpp) and never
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

asio::any_io_executor strand_beside(const asio::any_io_executor& executor) {
  if (!runs_serially(executor)) return executor;  // target<T>() does not check the type
  return asio::make_strand(executor.target<asio::strand<asio::io_context::executor_type>>()->get_inner_executor());
}

RuntimeCell& bridge_runtime_cell() { return *bridge_cell; }
RuntimeCell& sdk_runtime_cell() { return *sdk_cell; }
RuntimeCell& timer_runtime_cell() { return *timer_cell; }

bool end_runtimes(std::optional<OwnThread::Clock::time_point> leave_at) {
  // The bridge's workers first: their jobs may wait on the other two, never the reverse.
  bool joined = bridge_runtime_cell().close(leave_at);
  joined = sdk_runtime_cell().close(leave_at) && joined;
  return timer_runtime_cell().close(leave_at) && joined;
}

bool runtimes_ended() { return bridge_runtime_cell().closed(); }

}  // namespace dvr
