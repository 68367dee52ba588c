// The library's own threads, their count, and the marks of their foreign calls.
#include "utils/own_thread.hpp"

#include <utility>

#include <pthread.h>

#include "utils/fork.hpp"
#include "utils/process_end.hpp"

namespace dvr {

namespace {

// The library's threads alive in this process, whether the current thread is one, and a count
// of their starts and ends (see process_end.cpp for how the watcher reads them).
constinit std::atomic<long> own_threads{0};
constinit std::atomic<uint64_t> own_changes{0};
thread_local bool own_thread = false;
// This thread's life, when it is an OwnThread, who hears of its foreign calls, and what runs
// once its body has returned.
thread_local OwnThread::Life* this_thread_life = nullptr;
thread_local void (*foreign_call_hook)(void*) = nullptr;
thread_local void* foreign_call_hook_arg = nullptr;
thread_local void (*end_hook)() = nullptr;

// In a child, the parent's threads stayed behind: of ours, only the forking thread is there.
void after_fork_in_child() { own_threads.store(own_thread ? 1 : 0); }

const bool registered = [] {
  pthread_atfork(nullptr, nullptr, &after_fork_in_child);
  return true;
}();

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(OwnThread::Clock::now().time_since_epoch()).count();
}

}  // namespace

namespace own_thread_detail {
long alive() { return own_threads.load(); }
uint64_t changes() { return own_changes.load(); }

Mark::Mark() {
  own_thread = true;
  own_threads.fetch_add(1);
  own_changes.fetch_add(1);
}

Mark::~Mark() {
  own_threads.fetch_sub(1);
  own_changes.fetch_add(1);
  own_thread = false;
}
}  // namespace own_thread_detail

OwnThread::OwnThread(std::function<void()> body) : life_(std::make_shared<Life>()) {
  (void)registered;
  thread_ = std::thread([life = life_, body = std::move(body)] {
    struct Ends {
      Life& life;
      ~Ends() { life.ended.store(true, std::memory_order_release); }
    } ends{*life};  // also when a forced unwind ends the thread
    own_thread_detail::Mark mark;
    this_thread_life = life.get();
    start_process_watcher();
    body();
    // Not reached by an unwind: a thread the interpreter ends is parked before it gets here.
    if (void (*hook)() = std::exchange(end_hook, nullptr)) hook();
  });
}

void OwnThread::join() {
  check_may_wait_unlocked("a thread to end");
  thread_.join();
}

bool OwnThread::join_until(Clock::time_point deadline) {
  check_may_wait_unlocked("a thread to end");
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

void OwnThread::at_end(void (*hook)()) {
  if (this_thread_life != nullptr) end_hook = hook;
}

ForeignCall::ForeignCall() : life_(this_thread_life) {
  if (life_ == nullptr || life_->foreign.fetch_add(1, std::memory_order_acq_rel) > 0) return;
  life_->foreign_generation = fork_generation();
  // Sequentially consistent, as the hook's own look (see Runtime's relief watcher).
  life_->foreign_since.store(now_ns());
  if (foreign_call_hook != nullptr) foreign_call_hook(foreign_call_hook_arg);
}

ForeignCall::~ForeignCall() {
  if (life_ == nullptr || life_->foreign.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  life_->foreign_since.store(0);
  // The call forked, and this is the child's copy of the thread: the runtime it ran for is the
  // parent's, which no thread of this process runs. The child ends as a forking Python
  // thread's child does once that thread returns.
  if (life_->foreign_generation != fork_generation()) end_child_forked_in_call();
}

}  // namespace dvr
