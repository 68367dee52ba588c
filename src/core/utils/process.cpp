// The fork generation, the fork handlers that hold every ForkSafeMutex across a fork, the
// library's own threads, and the process watcher that ends them once the program's threads
// have all ended.
#include "utils/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace dvr {

namespace {

constinit std::atomic<uint64_t> generation{0};

// ForkSafeMutexes this thread holds (the lock rule's check).
thread_local int fork_safe_held = 0;

// Set once a forced unwind has passed one of our frames on this thread.
thread_local bool being_ended = false;

}  // namespace

#ifdef DVR_CHECK_LOCK_RULES
void check_may_wait(const char* what) {
  if (fork_safe_held == 0) return;
  std::fprintf(stderr, "FATAL: waits for %s while holding a ForkSafeMutex (see utils/process.hpp)\n", what);
  std::abort();
}
#endif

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
  // members' holders wait for nothing while they hold them, so each wait here ends. (The
  // base class's lock: holding them all at once is this handler's privilege.)
  static void lock_all() {
    mutex.lock();
    for (ForkSafeMutex* m = head; m != nullptr; m = m->next_) m->std::mutex::lock();
  }
  static void unlock_all(bool in_child) {
    for (ForkSafeMutex* m = head; m != nullptr; m = m->next_) {
      if (in_child && m->in_child_) m->in_child_();
      m->std::mutex::unlock();
    }
    mutex.unlock();
  }
};

namespace {

// ---- The process watcher ----------------------------------------------------------------
//
// A process ends when its last thread ends. Python's main flow ends its process itself (exit()
// after finalising), but a process whose first thread has ended without exit() (a child forked
// from another thread, once that thread has returned) lives while any thread lives, and the
// library's threads, idle in their runtimes, must not be what keeps it.
//
// So each process has one watcher, started with the first of the library's threads there
// (also in a process that loaded the library after it was forked). It asks the kernel, in one
// read of /proc/self/status, whether the process's first thread has ended (its State is Z: a
// thread group's first thread stays a zombie until the whole group has ended) and how many
// threads the process has (Threads, which counts that zombie). Once the first thread has ended
// and every other thread is one of ours, the watcher ends the runtimes (joining every other
// thread of ours) and returns: the process's last thread ends, and the process exits as by
// exit(0), as it would without the library. It looks again after 10 ms, and at doubling
// intervals up to a second while the process's thread count stays the same.
//
// The library's threads count themselves (below) while their bodies run, which is inside the
// span in which the kernel lists them. A look reads our count, then the kernel's: a thread of
// ours that starts in between is listed by the kernel and not yet counted by us, which can
// only make a program thread seem to be left; one that ends in between would make one seem
// gone, so every start and end also bumps `own_changes`, and a look during which it moved
// decides nothing.

// The library's threads alive in this process, whether the current thread is one, and a count
// of their starts and ends.
constinit std::atomic<long> own_threads{0};
constinit std::atomic<uint64_t> own_changes{0};
thread_local bool own_thread = false;
// This thread's life, when it is an OwnThread, and who hears of its foreign calls.
thread_local OwnThread::Life* this_thread_life = nullptr;
thread_local void (*foreign_call_hook)(void*) = nullptr;
thread_local void* foreign_call_hook_arg = nullptr;

// Where the watcher reads the process's state. A test stands in for a process that cannot
// read it by naming another file (DO_VEREVA_RIV_TEST_PROC_STATUS, read once, when the library
// loads, as the other test-only variables are: utils/test_knob.hpp).
const char* const status_path = [] {
  const char* test_path = std::getenv("DO_VEREVA_RIV_TEST_PROC_STATUS");
  return test_path != nullptr && *test_path != '\0' ? test_path : "/proc/self/status";
}();

// What one read of the process's status said.
struct Look {
  bool answered = false;  // false: it could not be read, or lacked the two fields
  int error = 0;          // why it could not be read (an errno value), when it could not
  bool first_thread_ended = false;
  long threads = 0;
};

Look look_at_process() {
  Look look;
  const int fd = ::open(status_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    look.error = errno;
    return look;
  }
  char text[8192];
  ssize_t n = 0, got = 0;
  while (n < static_cast<ssize_t>(sizeof text) - 1 && (got = ::read(fd, text + n, sizeof text - 1 - n)) > 0) n += got;
  look.error = got < 0 ? errno : 0;
  ::close(fd);
  text[n] = '\0';
  const char* state = std::strstr(text, "\nState:");
  const char* threads = std::strstr(text, "\nThreads:");
  if (state == nullptr || threads == nullptr) return look;
  state += std::strlen("\nState:");
  while (*state == ' ' || *state == '\t') ++state;
  look.first_thread_ended = *state == 'Z' || *state == 'X';
  look.threads = std::strtol(threads + std::strlen("\nThreads:"), nullptr, 10);
  look.answered = look.threads > 0;
  return look;
}

// Marks the current thread as one of the library's own for its lifetime (see above).
class OwnThreadMark {
 public:
  OwnThreadMark() {
    own_thread = true;
    own_threads.fetch_add(1);
    own_changes.fetch_add(1);
  }
  ~OwnThreadMark() {
    own_threads.fetch_sub(1);
    own_changes.fetch_add(1);
    own_thread = false;
  }
  OwnThreadMark(const OwnThreadMark&) = delete;
  OwnThreadMark& operator=(const OwnThreadMark&) = delete;
};

void watch() {
  OwnThreadMark mark;
  auto interval = std::chrono::milliseconds(10);
  for (long threads_seen = 0;;) {
    std::this_thread::sleep_for(interval);
    if (runtimes_ended()) return;  // the exit hook ended them
    const uint64_t changes = own_changes.load();
    const long own = own_threads.load();
    const Look look = look_at_process();
    if (look.answered && own_changes.load() == changes && look.first_thread_ended && look.threads - 1 <= own) {
      end_runtimes();
      return;  // the process's last thread ends here
    }
    // A look that could not be read (the process out of descriptors for a moment) backs off too.
    const bool changed = look.answered && look.threads != threads_seen;
    interval = changed ? std::chrono::milliseconds(10) : std::min(interval * 2, std::chrono::milliseconds(1000));
    if (look.answered) threads_seen = look.threads;
  }
}

// The generation (plus one) whose watcher has been started: one per process.
constinit std::atomic<uint64_t> watched_generation{0};

void start_watcher() {
  const uint64_t mine = generation.load(std::memory_order_relaxed) + 1;
  uint64_t seen = watched_generation.load();
  if (seen == mine || !watched_generation.compare_exchange_strong(seen, mine)) return;
  try {
    std::thread(watch).detach();
  } catch (const std::system_error&) {
    watched_generation.store(seen);  // no thread to be had: the next thread of ours tries again
  }
}

void before_fork() { ForkSafeRegistry::lock_all(); }
void after_fork_in_parent() { ForkSafeRegistry::unlock_all(false); }
void after_fork_in_child() {
  generation.fetch_add(1, std::memory_order_relaxed);
  own_threads.store(own_thread ? 1 : 0);  // the parent's stayed behind (and its watcher)
  ForkSafeRegistry::unlock_all(true);
}

// Registered when the library loads: a fork made before any use must be handled too.
const bool registered = [] {
  pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
  return true;
}();

constexpr const char* kTarget = "do_vereva_riv::utils::process";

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

void ForkSafeMutex::lock() {
  check_may_wait("a second ForkSafeMutex");
  std::mutex::lock();
  ++fork_safe_held;
}

bool ForkSafeMutex::try_lock() {
  if (!std::mutex::try_lock()) return false;
  ++fork_safe_held;
  return true;
}

void ForkSafeMutex::unlock() {
  --fork_safe_held;
  std::mutex::unlock();
}

OwnThread::OwnThread(std::function<void()> body) : life_(std::make_shared<Life>()) {
  (void)registered;
  thread_ = std::thread([life = life_, body = std::move(body)] {
    struct Ends {
      Life& life;
      ~Ends() { life.ended.store(true, std::memory_order_release); }
    } ends{*life};  // also when a forced unwind ends the thread
    OwnThreadMark mark;
    this_thread_life = life.get();
    start_watcher();
    body();
  });
}

void OwnThread::join() {
  check_may_wait("a thread to end");
  thread_.join();
}

bool OwnThread::join_until(Clock::time_point deadline) {
  check_may_wait("a thread to end");
  // Our own code never waits for ever: only a thread inside a foreign call may be left.
  while (!life_->ended.load(std::memory_order_acquire)) {
    if (Clock::now() >= deadline && life_->foreign.load(std::memory_order_acquire) > 0) {
      thread_.detach();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  thread_.join();
  return true;
}

const OwnThread::Life* OwnThread::current_life() { return this_thread_life; }

void OwnThread::on_foreign_call(void (*hook)(void*), void* arg) {
  foreign_call_hook = hook;
  foreign_call_hook_arg = arg;
}

ForeignCall::ForeignCall() : life_(this_thread_life) {
  if (life_ == nullptr || life_->foreign.fetch_add(1, std::memory_order_acq_rel) > 0) return;
  // Sequentially consistent, as the hook's own look (see Runtime's relief watcher).
  life_->foreign_since.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(OwnThread::Clock::now().time_since_epoch()).count());
  if (foreign_call_hook != nullptr) foreign_call_hook(foreign_call_hook_arg);
}

ForeignCall::~ForeignCall() {
  if (life_ == nullptr || life_->foreign.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  life_->foreign_since.store(0);
}

bool process_end_readable() {
  const Look look = look_at_process();
  // A process out of descriptors or memory for a moment can be asked later.
  const bool passing = look.error == EMFILE || look.error == ENFILE || look.error == ENOMEM ||
                       look.error == EAGAIN || look.error == EINTR;
  if (look.answered || passing) return true;
  DVR_ERROR(kTarget,
            "Cannot read {} ({}): the library cannot tell when this process's threads have ended, so it starts "
            "no thread of its own here, and its asynchronous calls fail",
            status_path, look.error != 0 ? std::strerror(look.error) : "no thread state in it");
  return false;
}

// no_sanitize("null"): a forced unwind carries no C++ object, so the ABI binds the reference
// of its handler below to null; nothing reads it, but UBSan reports the binding.
__attribute__((no_sanitize("null"))) void rethrow_forced_unwind() {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    note_thread_being_ended();
    throw;
  } catch (...) {
  }
}

bool thread_being_ended() { return being_ended; }

void note_thread_being_ended() {
  being_ended = true;
  if (this_thread_life == nullptr) return;
  // One of the library's own threads is never unwound: its stack holds coroutine frames, and a
  // coroutine's body catches every exception for its promise (asio's awaitable keeps it for
  // the awaiting frame), which would swallow the unwind and abort the process ("exception not
  // rethrown"). It stays where the interpreter stopped it, holding no lock of ours (none is
  // held around a call into Python), until the process ends, as later CPythons leave such
  // threads themselves.
  for (;;) ::pause();
}

}  // namespace dvr
