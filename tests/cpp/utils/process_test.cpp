// Process life: per-process values built once by racing first users, failed builds, closing,
// destruction; mutexes that no fork copies held; the timer facility's first use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>

#include "support/forked_child.hpp"
#include "utils/broadcast.hpp"
#include "utils/process.hpp"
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
    EXPECT_EQ(cell.built(), seen[0]);
  }
  EXPECT_EQ(ThreadOwner::destroyed, 1);
}

TEST(PerProcessTest, TimerFacilityFirstUsedByFourThreadsAtOnce) {
  // In a fresh child, where the facility has not been used yet: four first uses at once get
  // one facility (a second one, destroyed with its running thread, aborted the process).
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(in_forked_child([] {
                std::vector<asio::io_context*> seen(4);
                race(4, [&](int i) { seen[i] = &utils::timer_context(); });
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
  EXPECT_EQ(cell.built(), nullptr);
  EXPECT_EQ(in_forked_child([&] { return cell.get() == 7 && makes == 2; }), 0);
}

TEST(PerProcessTest, CloseWaitsForABuildUnderWayAndNothingIsBuiltAfterIt) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  PerProcess<int> cell([&] {
    entered.set_value();
    released.wait();
    return new int(1);
  });
  auto building = std::async(std::launch::async, [&] { return cell.get_unless_closed(); });
  entered.get_future().wait();
  auto closing = std::async(std::launch::async, [&] { return cell.close(); });
  std::this_thread::sleep_for(20ms);  // lets close() reach the build under way
  release.set_value();
  int* built = building.get();
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(closing.get(), built);  // handed back for stopping, not skipped
  EXPECT_TRUE(cell.closed());
  EXPECT_EQ(cell.get_unless_closed(), nullptr);
  EXPECT_THROW(cell.get(), Panic);

  PerProcess<int> never_built;
  EXPECT_EQ(never_built.close(), nullptr);
  EXPECT_EQ(never_built.get_unless_closed(), nullptr);
  EXPECT_EQ(never_built.built(), nullptr);
  // Closed before a fork: closed in the child too.
  EXPECT_EQ(in_forked_child([&] { return never_built.closed() && never_built.get_unless_closed() == nullptr; }), 0);
}

TEST(ForkSafeMutexTest, ForksWhileAnotherThreadKeepsTakingItNeverCopyItHeld) {
  std::atomic<int> child_hooks{0};
  ForkSafeMutex mutex([&] { ++child_hooks; });
  std::atomic<bool> stop{false};
  std::thread holder([&] {
    while (!stop) {
      std::lock_guard lock(mutex);
      for (std::atomic<int> spin{0}; spin < 20000; ++spin) {
      }
    }
  });
  // The holder spends nearly all its time under the lock: a plain mutex is copied held into
  // most children, which then block on their first lock.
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
