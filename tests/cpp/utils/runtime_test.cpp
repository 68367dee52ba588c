// Runtimes: work shared by the workers with each strand kept in order, a cell that builds its
// runtime once per process, a closed cell that builds none, a destroyed cell that joins its
// workers, and a forked child that builds its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "support/forked_child.hpp"
#include "utils/runtime.hpp"

namespace dvr {

using testing::in_forked_child;

std::thread::id thread_of(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> ran;
  asio::post(ex, [&] { ran.set_value(std::this_thread::get_id()); });
  return ran.get_future().get();
}

// The context behind a runtime's strand.
asio::io_context& context_of(const asio::any_io_executor& ex) {
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

// Work is shared: a handler that blocks its worker holds up its own strand only; every other
// strand goes on on the other worker (whichever strands they are: with workers handed out in
// turn, one of two would wait behind the blocked handler), and the blocked strand's next
// handler waits its turn.
TEST(RuntimeTest, ABlockedHandlerHoldsUpOnlyItsStrand) {
  Runtime runtime(2);
  const auto blocked = runtime.executor();
  EXPECT_TRUE(runs_serially(blocked));
  asio::io_context plain;
  EXPECT_FALSE(runs_serially(plain.get_executor()));

  std::promise<void> release, entered;
  std::atomic<bool> second_ran{false};
  asio::post(blocked, [&] {
    entered.set_value();
    release.get_future().wait();
  });
  asio::post(blocked, [&] { second_ran = true; });
  entered.get_future().wait();
  for (int i = 0; i < 2; ++i) {
    std::promise<void> other_ran;
    asio::post(runtime.executor(), [&] { other_ran.set_value(); });
    EXPECT_EQ(other_ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << i;
  }
  EXPECT_FALSE(second_ran.load());  // a strand runs one handler at a time, in order
  release.set_value();
  EXPECT_NE(thread_of(blocked), std::thread::id());
  EXPECT_TRUE(second_ran.load());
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
  // One runtime: every strand handed out is of its one context.
  for (const auto& ex : executors) {
    EXPECT_TRUE(runs_serially(ex));
    EXPECT_EQ(&context_of(ex), &context_of(executors[0]));
  }
  EXPECT_TRUE(used.built());
  used.close();
  EXPECT_TRUE(used.closed());
  // Closed: the parked executor, on which nothing runs, and no runtime made for it.
  EXPECT_EQ(used.executor(), parked_executor());
  EXPECT_TRUE(runs_serially(parked_executor()));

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
    EXPECT_TRUE(context_of(got).stopped());
    EXPECT_EQ(cell.executor(), parked_executor());
  }
}

TEST(RuntimeCellTest, DestroyedCellJoinsItsWorkers) {
  constexpr int kWorkers = 3;
  std::atomic<int> ended{0};
  {
    RuntimeCell cell(kWorkers);
    // One handler per worker: each waits until all have started, so they run on distinct
    // workers, and counts its worker's end (a thread's thread_locals are destroyed as it ends).
    std::latch started(kWorkers);
    for (int i = 0; i < kWorkers; ++i) {
      asio::post(cell.executor(), [&] {
        thread_local struct OnEnd {
          std::atomic<int>* count = nullptr;
          ~OnEnd() { ++*count; }
        } on_end;
        on_end.count = &ended;
        started.arrive_and_wait();
      });
    }
    started.wait();
  }
  // Never closed, only destroyed: its workers ended with it.
  EXPECT_EQ(ended.load(), kWorkers);
}

TEST(RuntimeCellTest, ForkedChildBuildsItsOwnRuntimeAndLeavesTheParentsAlone) {
  RuntimeCell cell;
  const auto parent_executor = cell.executor();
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
  EXPECT_NE(thread_of(parent_executor), std::thread::id());  // the parent's workers still run

  // A cell closed before a fork stays closed in the child.
  cell.close();
  EXPECT_EQ(in_forked_child([&] { return cell.closed() && cell.executor() == parked_executor() && !cell.built(); }), 0);
}

}  // namespace dvr
