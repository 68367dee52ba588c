// Task runtimes: multi-threaded asio runtimes with I/O and timers, the process-wide cells that
// build one on first use, and the one path that ends them all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "utils/own_thread.hpp"
#include "utils/per_process.hpp"

namespace dvr {

namespace runtime_detail {
struct Lane;
struct Runner;
struct Spare;
}  // namespace runtime_detail

// Whether `executor` runs one handler at a time: a strand (what Runtime::executor() hands
// out), so that a coroutine, its cancellation and its I/O objects never run on two threads at
// once.
bool runs_serially(const asio::any_io_executor& executor);

// Worker count of the runtimes: the processors this process may run on (its affinity, which
// `taskset` or a container's cpuset narrows), at least 2. More workers than processors only
// add threads that queue for the interpreter lock.
std::size_t default_worker_count();

// How long a worker may be inside a foreign call (own_thread.hpp: Python) before another thread
// takes over the rest of its work (see Runtime), and how often that is looked at while such
// calls are made.
inline constexpr std::chrono::milliseconds kReliefAfter{10};
// How many spare threads a runtime may run at once (see Runtime): the calls held up in Python at
// once that delay nothing else.
inline constexpr std::size_t kMaxSpares = 64;
// How long a spare with nothing to relieve lives on.
inline constexpr std::chrono::seconds kSpareIdle{5};

// How long the end of the runtimes (end_runtimes) waits for threads still inside a foreign call
// (a callback or a logging handler that blocks) before it leaves them, as the interpreter
// leaves daemon threads at its exit. A second lets calls that are about to end finish.
inline constexpr std::chrono::milliseconds kEndPatience{1000};

// A multi-threaded runtime: one I/O context per worker thread, strands over them, and relief
// for a worker held up in Python.
//
// Each worker runs a context of its own, and `executor()` hands out a new strand over the next
// worker's context, in turn. The work of one object (a client's port and its jobs) so stays on
// one thread while it runs: a reply read by the thread that waits in the reactor is handled by
// that thread, with no hand-off (in one context that every thread serves, the reactor hands
// each completion to another thread and wakes more threads than it uses: a hand's read took
// about half as long again).
//
// Work is still shared, not pinned: a worker that has been inside a foreign call (a Python
// callback, a log handler, an update's callable, a wait for the interpreter lock or for another
// thread's Bluetooth LE handler) for longer than kReliefAfter is relieved: a watcher hands its
// context to a spare thread, which runs it beside the held-up worker until that one is back.
// A spare held up in turn is relieved the same way, so up to kMaxSpares calls held up in
// Python at once (across the runtime's workers and spares) delay only the tasks that made them,
// and the other tasks of their contexts by kReliefAfter at most (more on a machine too busy to
// run the watcher); past that, a context whose every runner is held up waits for one of them
// to return. Everything queued on the context moves, also what the held-up handler posted
// before its call into Python; everything posted runs on a strand, so an object's handlers keep
// their order and never run at once, on however many threads its context runs. A spare with
// nothing to relieve for kSpareIdle ends (giving back what it made: its Python thread state).
class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A new strand over the next worker's context, round robin.
  asio::any_io_executor executor();
  // Stops accepting work, abandons queued handlers and joins every thread. With `leave_at`, a
  // thread still inside a call into Python then is left behind instead (OwnThread::join_until).
  // Returns whether every thread was joined (false: one was left, or it was stopped before).
  bool stop(std::optional<OwnThread::Clock::time_point> leave_at = std::nullopt);
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  std::size_t threads() const { return threads_; }
  // Threads that have relieved a held-up worker and are still around (for the tests).
  std::size_t spare_threads();

 private:
  using Lane = runtime_detail::Lane;
  using Runner = runtime_detail::Runner;
  using Spare = runtime_detail::Spare;
  // A runner's hook for its foreign calls (OwnThread::on_foreign_call): wakes the watcher.
  static void foreign_call_began(void* runtime);
  void run_lane(Lane& lane);
  void watch();
  void spare_body(Spare& spare);
  void relieve(Lane& lane);
  void wake_watcher();
  bool others_ready(const Lane& lane, const Runner& self) const;

  std::size_t threads_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> left_behind_{false};  // stop() left a thread inside Python

  // The relief: guarded by mutex_, which no holder keeps while it waits for anything but the
  // watcher's and the spares' wake-ups.
  std::mutex mutex_;
  std::condition_variable watch_wake_;
  bool stopping_ = false;
  std::atomic<bool> watching_{false};  // the watcher looks every kReliefAfter
  OwnThread watcher_;
  std::vector<std::unique_ptr<Spare>> spares_;
  std::vector<OwnThread> workers_;
};

// A process-wide runtime: built on first use in each process, once (a forked child builds its
// own and never touches its parent's, whose threads it does not have), and closed for good by
// close(). A child forked after close() inherits the closed state: it runs no work either.
class RuntimeCell {
 public:
  explicit RuntimeCell(std::size_t threads = default_worker_count());
  RuntimeCell(const RuntimeCell&) = delete;
  RuntimeCell& operator=(const RuntimeCell&) = delete;

  // A new strand of the runtime (building the runtime on first use); the parked executor
  // once the cell is closed. A build that fails (no thread can be started)
  // panics with the system's error, here and at every later use in this process.
  asio::any_io_executor executor();
  // Whether this process has built its runtime.
  bool built();
  // Closes the cell: stops this process's runtime if it was built (waiting for a build that
  // another thread has under way), and keeps every later runtime from being built. `leave_at`
  // and the result as for Runtime::stop (true where nothing was left).
  bool close(std::optional<OwnThread::Clock::time_point> leave_at = std::nullopt);
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  // This process's runtime. The mutex is taken only to build it or to close the cell (a
  // builder holds it while it starts the threads); a child has its own, never the parent's.
  struct Holder {
    std::mutex mutex;
    std::atomic<Runtime*> runtime{nullptr};
    std::exception_ptr failure;
    // Owns the runtime: a cell destroyed in the process that built it joins the workers and
    // frees them (the process-wide cells are never destroyed).
    ~Holder() { delete runtime.load(std::memory_order_acquire); }
  };
  std::size_t threads_;
  std::atomic<bool> closed_{false};  // copied by fork: closed in the parent, closed in the child
  PerProcess<Holder> holders_;
};

// A strand of a context that no thread ever runs (one per process, always the same): what is
// posted there is kept and never run. Handed out by closed runtime cells, so that I/O objects
// can still be made.
asio::any_io_executor parked_executor();

// A new strand over the context that `executor`, a strand of a runtime's (or the parked one),
// runs on: for work that belongs on the same worker, in that worker's turn of the round robin,
// without waiting for what runs on `executor`. Any other executor is given back as it is.
asio::any_io_executor strand_beside(const asio::any_io_executor& executor);

// The process's runtimes, each built on first use:
// the runtime that runs every asynchronous Python call and the library's other tasks,
RuntimeCell& bridge_runtime_cell();
// the SDK runtime, which only the Bluetooth LE central uses,
RuntimeCell& sdk_runtime_cell();
// and the timer facility's one thread, which watches the firmware update's sleeps.
RuntimeCell& timer_runtime_cell();

// The one path that ends the library's threads in this process: closes the three cells above
// (joining their workers), so that no work runs any more and no runtime is built again.
// Taken by the interpreter's exit hook and by the process watcher once the program's threads
// have all ended (both leave workers still inside Python at `leave_at` behind), and where no
// thread may be started (process_end.hpp). Safe to call again and from several threads.
// Returns false where a thread was left behind.
bool end_runtimes(std::optional<OwnThread::Clock::time_point> leave_at = std::nullopt);
// Whether end_runtimes() was called in this process (or before the fork that made it): from
// then on, the library's threads make no call into Python (the delivery that would call finds
// this, and skips).
bool runtimes_ended();

}  // namespace dvr
