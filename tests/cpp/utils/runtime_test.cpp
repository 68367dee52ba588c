// Runtimes: strands over the workers in turn, a worker held up in Python relieved by a spare,
// a cell that builds its runtime once per process, a closed cell that builds none, a destroyed
// cell that joins its workers, and a forked child that builds its own.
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

// Strands are handed out over the workers in turn, each worker's work on its own thread.
TEST(RuntimeTest, StrandsOverTheWorkersInTurn) {
  Runtime runtime(3);
  std::vector<asio::any_io_executor> executors;
  for (int i = 0; i < 4; ++i) executors.push_back(runtime.executor());
  for (const auto& ex : executors) EXPECT_TRUE(runs_serially(ex));
  asio::io_context plain;
  EXPECT_FALSE(runs_serially(plain.get_executor()));
  EXPECT_NE(&context_of(executors[0]), &context_of(executors[1]));
  EXPECT_NE(&context_of(executors[1]), &context_of(executors[2]));
  EXPECT_EQ(&context_of(executors[3]), &context_of(executors[0]));  // the first worker again
  EXPECT_EQ(thread_of(executors[3]), thread_of(executors[0]));
  EXPECT_NE(thread_of(executors[1]), thread_of(executors[0]));
  runtime.stop();
  runtime.stop();  // again: nothing to do
}

// A strand beside another is a strand of its own over the same worker's context.
TEST(RuntimeTest, StrandBesideAnotherSharesItsWorkerOnly) {
  Runtime runtime(2);
  const auto first = runtime.executor();
  const auto second = runtime.executor();
  const auto beside = strand_beside(first);
  EXPECT_TRUE(runs_serially(beside));
  EXPECT_NE(beside, first);
  EXPECT_EQ(&context_of(beside), &context_of(first));
  EXPECT_EQ(&context_of(strand_beside(second)), &context_of(second));
  EXPECT_EQ(&context_of(runtime.executor()), &context_of(first));  // it took no turn
  asio::io_context plain;
  EXPECT_FALSE(runs_serially(strand_beside(plain.get_executor())));  // as it was given
  EXPECT_EQ(&context_of(strand_beside(plain.get_executor())), &plain);
  runtime.stop();
}

// A handler inside a long call into Python holds up its own strand only: the other strands of
// its worker are taken over by a spare thread (a third strand here shares the held-up worker),
// and the held-up strand's next handler waits its turn. Once the call is over, the spare lets
// go; a new long call is relieved again.
TEST(RuntimeTest, AWorkerHeldUpInPythonIsRelieved) {
  Runtime runtime(2);
  const auto held = runtime.executor();
  const auto other = runtime.executor();
  const auto beside = runtime.executor();  // the held-up worker's, as `held` is
  ASSERT_EQ(&context_of(beside), &context_of(held));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> release, entered;
    std::atomic<bool> next_ran{false};
    asio::post(held, [&] {
      ForeignCall call;
      entered.set_value();
      release.get_future().wait();
    });
    asio::post(held, [&] { next_ran = true; });
    entered.get_future().wait();
    for (const auto& ex : {other, beside}) {
      std::promise<void> ran;
      asio::post(ex, [&] { ran.set_value(); });
      // Bounded far beyond the relief's own delay, for a loaded machine.
      EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    EXPECT_FALSE(next_ran.load());  // a strand runs one handler at a time, in order
    EXPECT_GE(runtime.spare_threads(), 1u);
    release.set_value();
    EXPECT_NE(thread_of(held), std::thread::id());
    EXPECT_TRUE(next_ran.load());
  }
  runtime.stop();
  EXPECT_EQ(runtime.spare_threads(), 0u);
}

// What a held-up handler posted to its own worker before its call into Python (the next waiter's
// turn, another parser's message) moves with the rest of the worker's work: a spare runs it
// while the handler is still inside the call.
TEST(RuntimeTest, WhatAHeldUpHandlerPostedItselfMovesToTheSpare) {
  Runtime runtime(1);
  const auto held = runtime.executor();
  const auto beside = runtime.executor();  // the one worker's too
  std::promise<bool> ran_while_held;
  asio::post(held, [&] {
    std::promise<void> ran;
    asio::post(beside, [&] { ran.set_value(); });
    ForeignCall call;
    // Bounded far beyond the relief's own delay, for a loaded machine.
    ran_while_held.set_value(ran.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready);
  });
  EXPECT_TRUE(ran_while_held.get_future().get());
  runtime.stop();
}

// Spares held up in turn are relieved too: with one worker, handlers held up in Python at once
// on as many strands, up to the bound of spares, are all entered, and work posted meanwhile
// still runs.
TEST(RuntimeTest, MoreHeldUpHandlersThanWorkersAreAllRelieved) {
  constexpr std::size_t kHeld = 16;
  static_assert(kHeld <= kMaxSpares);
  Runtime runtime(1);
  std::latch entered(kHeld);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (std::size_t i = 0; i < kHeld; ++i)
    asio::post(runtime.executor(), [&] {
      ForeignCall call;
      entered.count_down();
      released.wait();
    });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!entered.try_wait() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(entered.try_wait());
  std::promise<void> ran;
  asio::post(runtime.executor(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_GE(runtime.spare_threads(), kHeld);
  release.set_value();
  runtime.stop();
}

// A thread left inside a foreign call when the runtime stops is reported, so that whoever ends
// the process knows that thread may keep it.
TEST(RuntimeTest, StopSaysWhetherEveryThreadWasJoined) {
  {
    Runtime runtime(2);
    EXPECT_TRUE(runtime.stop(OwnThread::Clock::now()));
  }
  // The left thread comes back to its runtime once its call ends: the runtime, and what the
  // call waits for, live on as a process-wide runtime does.
  static std::atomic<bool> release{false};
  static std::promise<void> entered;
  static Runtime* const runtime = new Runtime(1);
  asio::post(runtime->executor(), [] {
    ForeignCall call;
    entered.set_value();
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  entered.get_future().wait();
  EXPECT_FALSE(runtime->stop(OwnThread::Clock::now() + std::chrono::milliseconds(50)));
  EXPECT_FALSE(runtime->stop());  // asked again: the same answer
  release = true;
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
  for (const auto& ex : executors) {
    EXPECT_TRUE(runs_serially(ex));
    workers.push_back(thread_of(ex));
  }
  std::sort(workers.begin(), workers.end());
  const auto distinct = std::unique(workers.begin(), workers.end()) - workers.begin();
  EXPECT_EQ(static_cast<std::size_t>(distinct), std::min<std::size_t>(8, default_worker_count()));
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
