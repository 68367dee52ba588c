// The fork generation, the fork handlers that hold every ForkSafeMutex across a fork, and the
// end of a process whose program threads have all ended while the library's threads run.
#include "utils/process.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "utils/runtime.hpp"

namespace dvr {

// The list of every live ForkSafeMutex, in the order they were made.
struct ForkSafeRegistry {
  // Guards the list. Taken first by the prepare handler; its other holders (a mutex being
  // made or destroyed) wait for nothing while they hold it.
  static constinit inline std::mutex mutex;
  static constinit inline ForkSafeMutex* head = nullptr;
  static constinit inline ForkSafeMutex* tail = nullptr;

  static void enrol(ForkSafeMutex& m) {
    std::lock_guard lock(mutex);
    m.prev_ = tail;
    (tail != nullptr ? tail->next_ : head) = &m;
    tail = &m;
  }
  static void withdraw(ForkSafeMutex& m) {
    std::lock_guard lock(mutex);
    (m.prev_ != nullptr ? m.prev_->next_ : head) = m.next_;
    (m.next_ != nullptr ? m.next_->prev_ : tail) = m.prev_;
  }

  // Before the fork, on the forking thread: every member, so that none is copied held. The
  // members' holders wait for nothing while they hold them, so each wait here ends.
  static void lock_all() {
    mutex.lock();
    for (ForkSafeMutex* m = head; m != nullptr; m = m->next_) m->lock();
  }
  static void unlock_all(bool in_child) {
    for (ForkSafeMutex* m = head; m != nullptr; m = m->next_) {
      if (in_child && m->in_child_) m->in_child_();
      m->unlock();
    }
    mutex.unlock();
  }
};

namespace {

constinit std::atomic<uint64_t> generation{0};

// The library's own threads alive in this process, and whether the current thread is one.
constinit std::atomic<long> own_threads{0};
thread_local bool own_thread = false;

// Set once the process's first thread (its thread group leader) has ended without ending the
// process: from then on the process ends when its last thread ends. Python's main thread
// ends the process itself (exit() after finalising), so this is a child forked from another
// thread, once that thread has returned.
constinit std::atomic<bool> leader_gone{false};

// Set on every program thread that called in, and on the forking thread in a child: its
// destructor runs when that thread ends. (A thread that ends through exit() runs none.)
pthread_key_t watched_thread_key;
thread_local bool watched = false;

// The process's thread count, from the kernel (the ended leader, a zombie, still counts);
// -1 when it cannot be read.
long thread_count() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[8192];
  ssize_t n = 0, got = 0;
  while (n < static_cast<ssize_t>(sizeof text) - 1 && (got = ::read(fd, text + n, sizeof text - 1 - n)) > 0) n += got;
  ::close(fd);
  text[n > 0 ? n : 0] = '\0';
  const char* line = std::strstr(text, "\nThreads:");
  return line != nullptr ? std::strtol(line + 9, nullptr, 10) : -1;
}

// Whether no program thread is alive besides `exiting` threads that are ending right now
// (and the ended leader). Our threads count themselves once they run and stop counting just
// before they end, while the kernel lists them a little longer at both ends: reading our
// count first keeps every race on the side of "a program thread is still there".
bool only_own_threads_left(long exiting) {
  const long own = own_threads.load(std::memory_order_acquire);
  const long all = thread_count();
  return all >= 0 && all - own <= 1 + exiting;
}

// The watcher: one of our threads, started in a process whose leader has gone while our
// threads run. It ends the runtimes once only ours are left. It looks again at every event
// (a watched thread ends, one of ours starts or ends) and, for program threads that never
// called in and so send no event, at growing intervals.
struct Watch {
  std::mutex mutex;
  std::condition_variable wake;
  uint64_t events = 0;
  bool running = false;
};

// Built per process: a child must not inherit a watcher's lock or its `running` flag.
PerProcess<Watch>* const watches = new PerProcess<Watch>();

Watch& watch() { return watches->get(); }

void watch_loop() {
  OwnThreadMark mark;
  Watch& w = watch();
  auto interval = std::chrono::milliseconds(10);
  std::unique_lock lock(w.mutex);
  for (uint64_t seen = w.events;;) {
    lock.unlock();
    if (runtimes_ended()) return;
    if (only_own_threads_left(0)) {
      end_runtimes();  // this thread then ends, the last one: the process exits
      return;
    }
    lock.lock();
    if (!w.wake.wait_for(lock, interval, [&] { return w.events != seen; }))
      interval = std::min(interval * 2, std::chrono::milliseconds(1000));
    else
      interval = std::chrono::milliseconds(10);
    seen = w.events;
  }
}

// Something changed that may leave only our threads: tells the watcher, starting it first
// if this process needs one and has none. Once the runtimes have ended (a program thread's
// end may end them itself), the watcher is still told, so that it ends now rather than at
// its next look, up to a second later: the process ends with its last thread.
void note_event() {
  if (!leader_gone.load(std::memory_order_acquire)) return;
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  ++w.events;
  if (w.running) {
    w.wake.notify_one();
    return;
  }
  if (runtimes_ended()) return;
  if (own_threads.load(std::memory_order_acquire) == 0) return;  // nothing of ours keeps the process
  w.running = true;
  try {
    std::thread(watch_loop).detach();
  } catch (const std::system_error&) {
    w.running = false;  // no thread to be had: the next event tries again
  }
}

// A watched thread ends.
void on_watched_thread_end(void*) {
  if (::gettid() == ::getpid()) leader_gone.store(true, std::memory_order_release);
  if (!leader_gone.load(std::memory_order_acquire) || runtimes_ended()) return;
  if (own_threads.load(std::memory_order_acquire) == 0) return;  // the process ends as it would without us
  // Alone with our threads: end them here; this thread's end then ends the process. The
  // ended leader counts once whether it is this thread or a zombie; another thread that
  // ends counts itself too. Either way the watcher hears of it.
  if (only_own_threads_left(::gettid() == ::getpid() ? 0 : 1)) end_runtimes();
  note_event();
}

void before_fork() { ForkSafeRegistry::lock_all(); }
void after_fork_in_parent() { ForkSafeRegistry::unlock_all(false); }
void after_fork_in_child() {
  generation.fetch_add(1, std::memory_order_relaxed);
  own_threads.store(own_thread ? 1 : 0, std::memory_order_release);  // the parent's stayed behind
  leader_gone.store(false, std::memory_order_release);  // the forking thread leads the child
  ForkSafeRegistry::unlock_all(true);
  // The forking thread is the child's leader: its end must be seen.
  watched = true;
  pthread_setspecific(watched_thread_key, &watched_thread_key);
}

// Registered when the library loads: a fork made before any use must be handled too.
const bool registered = [] {
  pthread_key_create(&watched_thread_key, &on_watched_thread_end);
  pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
  return true;
}();

}  // namespace

uint64_t fork_generation() {
  (void)registered;
  return generation.load(std::memory_order_relaxed);
}

ForkSafeMutex::ForkSafeMutex(std::function<void()> in_child) : in_child_(std::move(in_child)) {
  (void)registered;
  ForkSafeRegistry::enrol(*this);
}

ForkSafeMutex::~ForkSafeMutex() { ForkSafeRegistry::withdraw(*this); }

OwnThreadMark::OwnThreadMark() {
  (void)registered;
  own_thread = true;
  own_threads.fetch_add(1, std::memory_order_acq_rel);
  note_event();  // our threads started after the leader ended: they must not keep the process
}

OwnThreadMark::~OwnThreadMark() {
  own_threads.fetch_sub(1, std::memory_order_acq_rel);
  own_thread = false;
  note_event();
}

void note_program_thread() {
  if (watched || own_thread) return;
  watched = true;
  pthread_setspecific(watched_thread_key, &watched_thread_key);
}

// no_sanitize("null"): a forced unwind carries no C++ object, so the ABI binds the reference
// of its handler below to null; nothing reads it, but UBSan reports the binding.
__attribute__((no_sanitize("null"))) void rethrow_forced_unwind() {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // namespace dvr
