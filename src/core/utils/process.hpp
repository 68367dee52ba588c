// Process life: the fork generation, values each process builds for itself, mutexes that no
// fork copies held, the library's own threads, and the end of a process whose program threads
// have all ended while the library's threads run.
//
// The rule every piece of process-wide state follows: it is either
//   - set once and read atomically (a flag, a count, a pointer published once), or
//   - guarded by a ForkSafeMutex, whose holder neither locks nor waits while it holds it, or
//   - built per process, in a PerProcess cell, when it owns threads or a lock that a thread
//     may hold while it waits (a runtime, the timer's context, a serial line's turn).
//
// Why: a child made by fork() holds copies of its parent's memory but only the thread that
// forked. A runtime whose workers stayed behind, a mutex that one of them held, a reactor
// shared with the parent: the child must not use, stop or destroy any of them.
//
// And one path ends the library's own threads (`end_runtimes`, in runtime.hpp: it joins the
// workers of every runtime and the timer's thread): taken by the interpreter's exit hook, and
// by the process watcher (process.cpp) once the process's first thread has ended and no
// thread but ours is left. Such a process (a child forked from a thread other than its
// parent's main thread, once that thread has returned) would end with its last thread; our
// threads must not keep it alive. So the library then ends its runtimes and its last thread
// ends normally: the process exits as by exit(0), C `atexit` handlers included, as it would
// without us, whatever it imported when. Where the process's end cannot be read from the
// kernel, no thread of ours starts at all (process_end_readable).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace dvr {

// The lock rule of ForkSafeMutex (below), checked where the library waits: the calling thread
// is about to wait for `what` (another lock, the interpreter lock, a thread, a value another
// thread builds), which it must not do while it holds a ForkSafeMutex. Where the check is
// built in (the development build, DVR_CHECK_LOCK_RULES), a breach prints what was waited for
// and aborts the process; elsewhere it costs nothing.
#ifdef DVR_CHECK_LOCK_RULES
void check_may_wait(const char* what);
#else
inline void check_may_wait(const char*) {}
#endif

// 0 in the process that loaded the library, one more in each child forked since (counted by a
// fork handler in the child, so a plain read suffices: no system call on the hot path).
uint64_t fork_generation();

// A value built on first use in each process, exactly once: threads that race to use it first
// wait for the one that builds it, so nothing is built to be thrown away and a value may own
// running threads. `get()` costs two atomic loads once the value exists.
//
// A failed build is final in its process: every later use throws the same failure. A forked
// child never touches its parent's value (its threads, its locks may be gone there): it builds
// its own, and the parent's copy is left as it is, leaked.
//
// Destruction frees this process's value (a runtime's destructor joins its workers), never a
// value built by a parent. Process-wide cells are made with `new` and never destroyed: their
// values must outlive every thread that may still use them while the process exits.
template <class T>
class PerProcess {
 public:
  using Make = std::function<T*()>;

  // Builds with `new T()`.
  PerProcess()
    requires std::is_default_constructible_v<T>
      : make_([] { return new T(); }) {}
  explicit PerProcess(Make make) : make_(std::move(make)) {}
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;
  ~PerProcess() {
    Slot* s = slot_.load(std::memory_order_acquire);
    if (s == nullptr || s->generation != fork_generation()) return;
    if (s->state.load(std::memory_order_acquire) == kBuilt) delete s->value;
    delete s;
  }

  // This process's value, built on first use.
  T& get() {
    const uint64_t generation = fork_generation();
    Slot* s = slot_.load(std::memory_order_acquire);
    for (;;) {
      if (s != nullptr && s->generation == generation) return wait_built(*s);
      auto* claim = new Slot(generation);
      // On failure `s` is reloaded: another thread claimed this process's slot first.
      if (slot_.compare_exchange_strong(s, claim, std::memory_order_acq_rel, std::memory_order_acquire))
        return build(*claim);
      delete claim;  // never published: no other thread has seen it
    }
  }

 private:
  static constexpr uint32_t kBuilding = 0, kBuilt = 1, kFailed = 2;

  struct Slot {
    explicit Slot(uint64_t g) : generation(g) {}
    const uint64_t generation;
    std::atomic<uint32_t> state{kBuilding};  // waited on (a futex) by the users that lost the race
    T* value = nullptr;                       // written before state becomes kBuilt
    std::exception_ptr failure;               // written before state becomes kFailed
  };

  T& build(Slot& s) {
    try {
      s.value = make_();
    } catch (...) {
      s.failure = std::current_exception();
      s.state.store(kFailed, std::memory_order_release);
      s.state.notify_all();
      throw;
    }
    s.state.store(kBuilt, std::memory_order_release);
    s.state.notify_all();
    return *s.value;
  }

  T& wait_built(Slot& s) {
    uint32_t state = s.state.load(std::memory_order_acquire);
    if (state == kBuilding) check_may_wait("a per-process value that another thread builds");
    while (state == kBuilding) {
      s.state.wait(kBuilding, std::memory_order_acquire);
      state = s.state.load(std::memory_order_acquire);
    }
    if (state == kFailed) std::rethrow_exception(s.failure);
    return *s.value;
  }

  Make make_;
  std::atomic<Slot*> slot_{nullptr};
};

// A mutex that fork() never copies held. Its fork handlers take every ForkSafeMutex before the
// fork (after the registry's own lock, in the order the mutexes were made) and release them
// after it, in the parent and in the child; in the child, `in_child` runs first, still under
// the lock, to drop what belonged to the parent's threads (their pending waits).
//
// The rule that keeps those handlers from deadlocking: a holder neither locks nor waits for
// anything while it holds the mutex: not another lock (the allocator's aside, which the C
// library itself holds across a fork), not the interpreter lock or a Python thread state
// (the forking thread holds the interpreter lock, and since CPython 3.13 its list lock too,
// before the handlers run), not a thread, not I/O. The handler then waits only for critical
// sections that end on their own. A lock whose holder may wait (one held around a call into
// Python) must live in a PerProcess cell instead. `check_may_wait` enforces the rule where
// the library waits.
//
// Declare it after the state it guards: it enrols for fork handling when it is made and
// withdraws when it is destroyed, so `in_child` never sees that state half made or gone.
class ForkSafeMutex : public std::mutex {
 public:
  explicit ForkSafeMutex(std::function<void()> in_child = nullptr);
  ~ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  // The mutex's own, for the rule's check: a holder that locks a second one breaks it.
  void lock();
  bool try_lock();
  void unlock();

 private:
  friend struct ForkSafeRegistry;
  std::function<void()> in_child_;
  ForkSafeMutex* prev_ = nullptr;
  ForkSafeMutex* next_ = nullptr;
};

// One of the library's own threads (a runtime worker): counted as ours while it runs, so that
// the process watcher never takes it for a program thread, and joined when its work ends.
// The first of them in each process starts the process watcher.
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
    std::atomic<bool> ended{false};  // its body has returned (or been unwound)
    std::atomic<int> foreign{0};     // foreign calls under way
    // When the outermost foreign call under way began (steady clock, ns); 0 outside one.
    std::atomic<int64_t> foreign_since{0};
  };
  // This thread's life (it stays valid while the thread runs).
  const Life* life() const { return life_.get(); }
  // The calling thread's life, when it is an OwnThread; nullptr on any other thread.
  static const Life* current_life();
  // Has `hook(arg)` called on the calling OwnThread each time its outermost foreign call
  // begins, until set again (nullptr: no more calls). A runtime's relief watcher listens so.
  static void on_foreign_call(void (*hook)(void*), void* arg);

 private:
  std::shared_ptr<Life> life_;
  std::thread thread_;
};

// Marks a call out of one of the library's own threads into code the library does not
// control (the interpreter lock taken, a Python callback or log handler called), or a wait
// for such a call that another thread makes. Calls nest; a no-op on any other thread. The
// exit hook leaves a thread inside one behind after a bounded wait, and a runtime hands the
// rest of the work of a thread inside one for long to another thread (runtime.hpp).
class ForeignCall {
 public:
  ForeignCall();
  ~ForeignCall();
  ForeignCall(const ForeignCall&) = delete;
  ForeignCall& operator=(const ForeignCall&) = delete;

 private:
  OwnThread::Life* life_;
};

// Whether the library may start threads in this process: only where the process watcher can
// read the process's end from the kernel (/proc/self/status). Where it cannot (no /proc, or
// reading it is refused), no thread of ours would ever know that the program's threads have
// ended, and could keep the process for ever: so none is started. The runtimes are then
// closed at their first use (every asynchronous call fails at once, as after the exit hook)
// and an error record says why. Asked when a runtime is first built; a passing failure (the
// process out of descriptors for a moment) does not count.
bool process_end_readable();

// Inside a `catch (...)` handler: rethrows a thread's forced unwind (pthread_exit, which the
// interpreter uses to end a daemon thread that asks for its lock while it finalises), which
// must never be swallowed; returns for every other exception. Every catch-all in the library
// starts with it (or rethrows everything). It marks the thread as ended (below).
void rethrow_forced_unwind();

// Whether the interpreter is ending this thread: a forced unwind has passed one of the
// library's frames that watch for it. The interpreter lock guards and references then touch
// nothing of Python's on their way out (the thread holds no lock, and its Python thread
// state may be gone).
bool thread_being_ended();
// Marks the thread so; called where a forced unwind is caught on its way. On one of the
// library's own threads (an OwnThread) it does not return: such a thread is not unwound (its
// coroutine frames would swallow the unwind), it is parked for the rest of the process.
void note_thread_being_ended();

}  // namespace dvr
