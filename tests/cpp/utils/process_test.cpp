// Process life: per-process values built once by racing first users, failed builds,
// destruction; mutexes that no fork copies held; the timer facility's first use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include "support/forked_child.hpp"
#include "utils/broadcast.hpp"
#include "utils/forced_unwind.hpp"
#include "utils/fork.hpp"
#include "utils/own_thread.hpp"
#include "utils/per_process.hpp"
#include "utils/runtime.hpp"
#include "utils/timer.hpp"

namespace dvr {
namespace {

using namespace std::chrono_literals;
using testing::in_forked_child;
using testing::kChildHung;

// Starts `n` threads that call `use` as close to the same moment as they can; joins them.
template <class Use>
void race(int n, Use use) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      use(i);
    });
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
}

// A value that owns a running thread: destroying a copy that was built to be thrown away
// would have to join it, and a plain std::thread member would terminate the process.
struct ThreadOwner {
  static inline std::atomic<int> built{0};
  static inline std::atomic<int> destroyed{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  ThreadOwner() : thread([this] { while (!stop.load()) std::this_thread::sleep_for(1ms); }) {
    ++built;
    std::this_thread::sleep_for(5ms);  // a slow build: the other first users arrive meanwhile
  }
  ~ThreadOwner() {
    stop = true;
    thread.join();
    ++destroyed;
  }
};

TEST(PerProcessTest, RacingFirstUsesBuildOneValueThatOwnsAThreadAndDestructionFreesIt) {
  ThreadOwner::built = ThreadOwner::destroyed = 0;
  {
    PerProcess<ThreadOwner> cell;
    std::vector<ThreadOwner*> seen(8);
    race(8, [&](int i) { seen[i] = &cell.get(); });
    for (ThreadOwner* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(ThreadOwner::built, 1);
  }
  EXPECT_EQ(ThreadOwner::destroyed, 1);
}

TEST(PerProcessTest, TimerFacilityFirstUsedByFourThreadsAtOnce) {
  // In a fresh child, where the facility has not been used yet: four first uses at once get
  // one facility (a second one, destroyed with its running thread, aborted the process).
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(in_forked_child([] {
                std::vector<asio::execution_context*> seen(4);
                race(4, [&](int i) { seen[i] = &asio::query(utils::timer_executor(), asio::execution::context); });
                for (auto* p : seen)
                  if (p != seen[0]) return false;
                return true;
              }),
              0);
  }
}

TEST(PerProcessTest, FailedBuildIsFinalInItsProcessAndAChildTriesAgain) {
  std::atomic<int> makes{0};
  PerProcess<int> cell([&]() -> int* {
    if (++makes == 1) throw std::runtime_error("no threads");
    return new int(7);
  });
  for (int i = 0; i < 2; ++i) {
    try {
      cell.get();
      FAIL() << "expected the build's failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no threads");  // the first failure, not a second build
    }
  }
  EXPECT_EQ(makes, 1);
  EXPECT_EQ(in_forked_child([&] { return cell.get() == 7 && makes == 2; }), 0);
}

// How a child forked from a thread other than the main one lives on after its forking thread
// returns, while the library's threads run.
struct LeaderGoneCase {
  const char* name;
  bool runtime_before;  // the runtime is started before the forking thread ends
  bool other_thread;    // another program thread lives on after the forking thread
};

// The child runs `std::atexit(handler)`, uses a runtime and ends all its program threads by
// returning from them: it must exit 0 (as it would with no thread of ours) through exit(),
// whose handler writes to `pipe_fd` (an _exit() would skip it).
int exit_of_child_whose_threads_return(const LeaderGoneCase& c, int pipe_fd) {
  static int atexit_fd = -1;
  pid_t pid = -1;
  std::thread forker([&] {
    pid = fork();
    if (pid != 0) return;
    atexit_fd = pipe_fd;
    std::atexit([] {
      const char mark = 'x';
      (void)!write(atexit_fd, &mark, 1);
    });
    auto use_runtime = [] {
      std::promise<void> ran;
      asio::post(bridge_runtime_cell().executor(), [&] { ran.set_value(); });
      ran.get_future().wait();
      (void)utils::timer_executor();
    };
    if (c.runtime_before) use_runtime();
    if (c.other_thread) {
      std::thread([c, use_runtime] {
        std::this_thread::sleep_for(100ms);  // the forking thread has ended by now
        if (!c.runtime_before) use_runtime();
        std::this_thread::sleep_for(50ms);
      }).detach();
    }
    pthread_exit(nullptr);  // the thread returns: the child has no other way out
  });
  forker.join();
  return testing::wait_child(pid);
}

TEST(ProcessEndTest, ChildWhoseProgramThreadsReturnExitsThroughExitWhateverStartedOurThreads) {
  const LeaderGoneCase cases[] = {
      {"runtime started, forking thread alone", true, false},
      {"runtime started, another thread ends later", true, true},
      {"runtime started by another thread after the forking thread ended", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(exit_of_child_whose_threads_return(c, fds[1]), 0);
    close(fds[1]);
    char mark = 0;
    EXPECT_EQ(read(fds[0], &mark, 1), 1) << "the child's atexit handler did not run";
    close(fds[0]);
  }
}

TEST(ForkSafeMutexTest, ForksWhileAnotherThreadKeepsTakingItNeverCopyItHeld) {
  std::atomic<int> child_hooks{0};
  ForkSafeMutex mutex([&] { ++child_hooks; });
  std::atomic<bool> stop{false};
  std::thread holder([&] {
    while (!stop) {
      {
        std::lock_guard lock(mutex);
        for (std::atomic<int> spin{0}; spin < 20000; ++spin) {
        }
      }
      // A moment out of the lock: a mutex is no fair queue, and a holder that takes it again
      // at once could keep the forking thread waiting for it for many seconds.
      std::this_thread::sleep_for(20us);
    }
  });
  // The holder spends much of its time under the lock: a plain mutex is copied held into many
  // of the children, which then block on their first lock.
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const int status = in_forked_child(
        [&] {
          std::lock_guard lock(mutex);
          return child_hooks == 1;
        },
        10s);
    ASSERT_NE(status, kChildHung);
    ASSERT_EQ(status, 0);
  }
  stop = true;
  holder.join();
  EXPECT_EQ(child_hooks, 0);  // the child hook runs in children only
}

// At the interpreter's exit a thread of ours is left behind only while it is inside a foreign
// call (Python code, which may never return); the library's own code is always waited for.
TEST(OwnThreadTest, JoinUntilLeavesOnlyAThreadInsideAForeignCall) {
  struct Case {
    const char* name;
    bool foreign;
    bool joined;
  };
  for (const Case& c : {Case{"inside a foreign call that does not return", true, false},
                        Case{"in its own code past the deadline", false, true}}) {
    SCOPED_TRACE(c.name);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto entered = std::make_shared<std::promise<void>>();
    OwnThread thread([release, entered, foreign = c.foreign] {
      std::optional<ForeignCall> call;
      if (foreign) call.emplace();
      entered->set_value();
      while (!release->load()) std::this_thread::sleep_for(1ms);
    });
    entered->get_future().wait();
    const auto deadline = OwnThread::Clock::now() + 50ms;
    std::thread releaser([&] {
      if (c.foreign) return;
      std::this_thread::sleep_until(deadline + 100ms);  // its own code ends, late
      release->store(true);
    });
    EXPECT_EQ(thread.join_until(deadline), c.joined);
    EXPECT_FALSE(thread.joinable());
    releaser.join();
    release->store(true);  // a thread left behind ends on its own; it holds only what it shares
  }
}

#ifdef DVR_CHECK_LOCK_RULES
// The development build checks the ForkSafeMutex rule where the library waits.
void lock_a_second_fork_safe_mutex() {
  ForkSafeMutex first, second;
  std::lock_guard hold(first);
  std::lock_guard also(second);
}

void join_a_thread_holding_a_fork_safe_mutex() {
  ForkSafeMutex mutex;
  OwnThread thread([] {});
  std::lock_guard hold(mutex);
  thread.join();
}

TEST(ForkSafeMutexDeathTest, AHolderThatWaitsForAnythingAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(lock_a_second_fork_safe_mutex(), "waits for a second ForkSafeMutex while holding a ForkSafeMutex");
  EXPECT_DEATH(join_a_thread_holding_a_fork_safe_mutex(), "waits for a thread to end while holding a ForkSafeMutex");
}

// Where the Python layer has set its probe, a thread that joins one of the library's threads
// (which may wait for the interpreter lock as it ends) must not hold the interpreter lock. A
// stand-in probe says whether it does.
int holds() { return 1; }
int holds_not() { return 0; }

void join_a_thread_asked(int (*probe)()) {
  set_interpreter_lock_probe(probe);
  OwnThread thread([] {});
  thread.join();
  set_interpreter_lock_probe(nullptr);
}

TEST(LockOrderDeathTest, AThreadHoldingTheInterpreterLockThatJoinsOneOfOursAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(join_a_thread_asked(&holds), "waits for a thread to end while holding the interpreter lock");
  join_a_thread_asked(&holds_not);
  join_a_thread_asked(nullptr);  // no probe: the plain build of the core, its tests
}
#endif

TEST(BroadcastForkTest, ChildSendsPastTheParentsWaitingReceivers) {
  auto [tx, rx] = utils::make_broadcast<int>(4);
  auto async_rx = tx.subscribe();
  // One receiver blocked in recv_blocking and one asynchronous receive pending on an
  // io_context thread, both in the parent, when the child is forked.
  std::promise<void> blocking;
  std::thread blocked([&] {
    blocking.set_value();
    EXPECT_EQ(rx.recv_blocking(20s).value_or(-1), 1);
  });
  blocking.get_future().wait();
  asio::io_context io;
  std::atomic<int> received{0};
  async_rx.async_recv(
      asio::bind_executor(io, [&](std::error_code, utils::RecvResult<int> r) { received = r.value_or(-1); }));
  std::thread io_thread([&] { io.run(); });
  std::this_thread::sleep_for(20ms);  // both wait by now (if not, the child sees fewer waiters)

  // The child's send must neither wait for the parent's blocked receiver (a condition
  // variable that still counts it) nor complete the parent's pending receive on an
  // io_context that no thread of the child runs.
  EXPECT_EQ(in_forked_child(
                [&] {
                  auto child_rx = tx.subscribe();
                  for (int v : {5, 6, 7})
                    if (!tx.send(v) || child_rx.try_recv().value_or(-1) != v) return false;
                  return true;
                },
                10s),
            0);
  tx.send(1);
  blocked.join();
  io_thread.join();
  EXPECT_EQ(received, 1);
}

}  // namespace
}  // namespace dvr
