// Runtimes: workers handed out in turn, a cell that builds its runtime once per process, a
// closed cell that builds none, a destroyed cell that joins its workers, and a forked child
// that builds its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "support/forked_child.hpp"
#include "utils/runtime.hpp"

namespace dvr {

using testing::in_forked_child;

std::thread::id thread_of(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> ran;
  asio::post(ex, [&] { ran.set_value(std::this_thread::get_id()); });
  return ran.get_future().get();
}

TEST(RuntimeTest, WorkersHandedOutInTurnEachOnItsOwnThread) {
  Runtime runtime(3);
  std::vector<asio::any_io_executor> executors;
  for (int i = 0; i < 4; ++i) executors.push_back(runtime.executor());
  const auto first = thread_of(executors[0]);
  EXPECT_EQ(thread_of(executors[0]), first);  // one executor stays on one thread
  EXPECT_NE(thread_of(executors[1]), first);
  EXPECT_NE(thread_of(executors[2]), thread_of(executors[1]));
  EXPECT_EQ(thread_of(executors[3]), first);  // the fourth is the first worker again
  for (const auto& ex : executors) EXPECT_TRUE(runs_on_one_thread(ex));
  asio::io_context shared_context;
  EXPECT_FALSE(runs_on_one_thread(shared_context.get_executor()));
  runtime.stop();
  runtime.stop();  // again: nothing to do
}

TEST(RuntimeCellTest, BuiltOnceUnderContentionAndNeverAfterClose) {
  EXPECT_FALSE(sdk_runtime_cell().built());  // nothing in this binary touched it before
  RuntimeCell used;
  std::vector<asio::any_io_executor> executors(8);
  std::vector<std::thread> threads;
  for (auto& ex : executors) threads.emplace_back([&used, &ex] { ex = used.executor(); });
  for (auto& t : threads) t.join();
  // One runtime: its workers are handed out in turn, so 8 asks cover them all.
  std::vector<std::thread::id> workers;
  for (const auto& ex : executors) workers.push_back(thread_of(ex));
  std::sort(workers.begin(), workers.end());
  const auto distinct = std::unique(workers.begin(), workers.end()) - workers.begin();
  EXPECT_EQ(static_cast<std::size_t>(distinct), std::min<std::size_t>(8, default_worker_count()));
  EXPECT_TRUE(used.built());
  used.close();
  EXPECT_TRUE(used.closed());
  // Closed: the parked executor, on which nothing runs, and no runtime made for it.
  EXPECT_EQ(used.executor(), parked_executor());
  EXPECT_TRUE(runs_on_one_thread(parked_executor()));

  RuntimeCell unused;
  unused.close();
  EXPECT_EQ(unused.executor(), parked_executor());
  EXPECT_FALSE(unused.built());
}

TEST(RuntimeCellTest, CloseRacingAFirstBuildLeavesNoRuntimeRunning) {
  // Whichever comes first, a runtime built for the racing user is stopped by close(), or
  // none is built and the user gets the parked executor.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    RuntimeCell cell(2);
    asio::any_io_executor got;
    std::atomic<bool> go{false};
    std::thread user([&] {
      while (!go.load()) std::this_thread::yield();
      got = cell.executor();
    });
    go = true;
    cell.close();
    user.join();
    if (got == parked_executor()) continue;
    ASSERT_TRUE(cell.built());
    EXPECT_TRUE(got.target<asio::io_context::executor_type>()->context().stopped());
    EXPECT_EQ(cell.executor(), parked_executor());
  }
}

TEST(RuntimeCellTest, DestroyedCellJoinsItsWorkers) {
  constexpr int kWorkers = 3;
  std::atomic<int> ended{0};
  {
    RuntimeCell cell(kWorkers);
    for (int i = 0; i < kWorkers; ++i) {  // the executors come round robin: each worker once
      std::promise<void> ran;
      asio::post(cell.executor(), [&] {
        // Counts its worker's end: a thread's thread_locals are destroyed as it ends.
        thread_local struct OnEnd {
          std::atomic<int>* count = nullptr;
          ~OnEnd() { ++*count; }
        } on_end;
        on_end.count = &ended;
        ran.set_value();
      });
      ran.get_future().wait();
    }
  }
  // Never closed, only destroyed: its workers ended with it.
  EXPECT_EQ(ended.load(), kWorkers);
}

TEST(RuntimeCellTest, ForkedChildBuildsItsOwnRuntimeAndLeavesTheParentsAlone) {
  RuntimeCell cell;
  const auto parent_executor = cell.executor();
  const auto parent_worker = thread_of(parent_executor);
  PerProcess<int> counter;
  ++counter.get();
  const uint64_t generation = fork_generation();

  EXPECT_EQ(in_forked_child([&] {
              if (fork_generation() != generation + 1 || cell.built() || counter.get() != 0) return false;
              auto own = cell.executor();  // the parent's workers do not exist here
              if (!cell.built() || own == parent_executor) return false;
              std::promise<bool> ran;
              asio::post(own, [&] { ran.set_value(true); });
              if (!ran.get_future().get()) return false;
              cell.close();  // joins only the child's own workers
              return true;
            }),
            0);
  EXPECT_EQ(counter.get(), 1);
  EXPECT_FALSE(cell.closed());
  EXPECT_EQ(thread_of(parent_executor), parent_worker);

  // A cell closed before a fork stays closed in the child.
  cell.close();
  EXPECT_EQ(in_forked_child([&] { return cell.closed() && cell.executor() == parked_executor() && !cell.built(); }), 0);
}

}  // namespace dvr
