// The library's own threads: OwnThread and its life, the hooks a thread's foreign calls and its
// end call, and ForeignCall, the mark of a call into code the library does not control.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace dvr {

// One of the library's own threads (a runtime worker or spare, a relief watcher): counted as
// ours while it runs, so that the process watcher (utils/process_end.hpp) never takes it for a
// program thread, and joined when its work ends. The first of them in each process starts the
// process watcher.
//
// A thread may be left behind instead (`join_until`) when it is inside a call into code the
// library does not control (ForeignCall: Python), which may never return: at interpreter exit
// such a thread is treated as the interpreter treats a daemon thread.
class OwnThread {
 public:
  using Clock = std::chrono::steady_clock;

  OwnThread() = default;
  // Starts the thread; throws std::system_error when no thread can be started.
  explicit OwnThread(std::function<void()> body);
  OwnThread(OwnThread&&) noexcept = default;
  OwnThread& operator=(OwnThread&&) noexcept = default;

  bool joinable() const { return thread_.joinable(); }
  void join();
  // Joins the thread unless, once `deadline` has passed, it is inside a foreign call: then it
  // is detached and left to finish that call, or to be ended by the interpreter, on its own.
  // Returns whether the thread was joined.
  bool join_until(Clock::time_point deadline);

  // What the thread tells whoever waits for it or watches it.
  struct Life {
    std::atomic<bool> ended{false};  // its body and its end hook have returned (or it was unwound)
    std::atomic<int> foreign{0};     // foreign calls under way
    // When the outermost foreign call under way began (steady clock, ns); 0 outside one.
    std::atomic<int64_t> foreign_since{0};
    // The fork generation when the outermost foreign call began (read by the thread alone).
    uint64_t foreign_generation = 0;
  };
  // This thread's life (it stays valid while the thread runs).
  const Life* life() const { return life_.get(); }
  // The calling thread's life, when it is an OwnThread; nullptr on any other thread.
  static const Life* current_life();
  // Has `hook(arg)` called on the calling OwnThread each time its outermost foreign call
  // begins, until set again (nullptr: no more calls). A runtime's relief watcher listens so.
  static void on_foreign_call(void (*hook)(void*), void* arg);
  // Has `hook()` called on the calling OwnThread once its body has returned, before the thread
  // counts as ended (nullptr: none). The Python layer gives back the thread's Python thread
  // state so. Not called on a thread that is parked (forced_unwind.hpp) or left behind inside
  // a foreign call.
  static void at_end(void (*hook)());

 private:
  std::shared_ptr<Life> life_;
  std::thread thread_;
};

// Marks a call out of one of the library's own threads into code the library does not
// control (the interpreter lock taken, a Python callback or log handler called), a wait for
// such a call that another thread makes, or a wait for another program (a serial device that
// another program keeps to itself). Calls nest; a no-op on any other thread. The
// exit hook leaves a thread inside one behind after a bounded wait, and a runtime hands the
// rest of the work of a thread inside one for long to another thread (runtime.hpp).
//
// A call that forks (os.fork in a Python callback) comes back, in the child, on a thread whose
// runtime stayed in the parent: there the outermost call's end does not return, it ends the
// child as a forking Python thread's return would (process_end.hpp: end_child_forked_in_call).
class ForeignCall {
 public:
  ForeignCall();
  ~ForeignCall();
  ForeignCall(const ForeignCall&) = delete;
  ForeignCall& operator=(const ForeignCall&) = delete;

 private:
  OwnThread::Life* life_;
};

namespace own_thread_detail {
// The library's threads alive in this process, and a count of their starts and ends (read by
// the process watcher: a look during which the count changed decides nothing).
long alive();
uint64_t changes();
// Counts the current thread as one of the library's own for its lifetime (every OwnThread
// does; the process watcher, which is no OwnThread, too).
class Mark {
 public:
  Mark();
  ~Mark();
  Mark(const Mark&) = delete;
  Mark& operator=(const Mark&) = delete;
};
}  // namespace own_thread_detail

}  // namespace dvr
