// The fork generation, the fork handlers that hold every ForkSafeMutex across a fork, and the
// end of a child whose forking thread ends while only the library's threads are left.
#include "utils/process.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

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

// Set, in a child, on the thread that forked it; its destructor runs when that thread ends.
// A thread that finalises the interpreter ends through exit(), which runs no such destructor:
// only a child forked from another thread gets here.
pthread_key_t forking_thread_key;

// The process's thread count, from the kernel; -1 when it cannot be read.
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

// Whether at most `others` threads besides the library's own are alive. Own threads count
// themselves at their start and stop counting just before they end, while the kernel lists
// them a little longer at both ends; reading the own count first keeps every race on the side
// of "another thread is still there".
bool only_own_threads_left(long others) {
  const long own = own_threads.load(std::memory_order_acquire);
  const long all = thread_count();
  return all >= 0 && all - own <= others;
}

[[noreturn]] void exit_as_last_thread() {
  std::fflush(nullptr);
  _exit(0);  // the status a process gets when its last thread ends
}

// The forking thread is the child's first thread, its group leader: once it has ended, the
// kernel goes on counting it (a zombie) until the whole process ends. So "alone" is one
// thread besides our own, both while it ends here and afterwards.
void on_forking_thread_end(void*) {
  if (own_threads.load(std::memory_order_acquire) == 0) return;  // the process ends as it would without us
  if (only_own_threads_left(1)) exit_as_last_thread();
  // Other threads of the program still run (or one of ours is just starting): exit once only
  // ours are left.
  std::thread([] {
    OwnThreadMark mark;
    while (!only_own_threads_left(1)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    exit_as_last_thread();
  }).detach();
}

void before_fork() { ForkSafeRegistry::lock_all(); }
void after_fork_in_parent() { ForkSafeRegistry::unlock_all(false); }
void after_fork_in_child() {
  generation.fetch_add(1, std::memory_order_relaxed);
  own_threads.store(own_thread ? 1 : 0, std::memory_order_release);  // the parent's stayed behind
  ForkSafeRegistry::unlock_all(true);
  pthread_setspecific(forking_thread_key, &forking_thread_key);
}

// Registered when the library loads: a fork made before any use must be handled too.
const bool registered = [] {
  pthread_key_create(&forking_thread_key, &on_forking_thread_end);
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
}

OwnThreadMark::~OwnThreadMark() {
  own_threads.fetch_sub(1, std::memory_order_acq_rel);
  own_thread = false;
}

}  // namespace dvr
