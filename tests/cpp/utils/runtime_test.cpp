// Runtimes: the SDK runtime is built lazily and once, a failed build poisons its cell, a closed
// cell starts no threads, and a forked child builds its own runtimes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>

#include "utils/lazy.hpp"
#include "utils/runtime.hpp"

namespace dvr {

TEST(RuntimeTest, SdkRuntimeBuiltOnceAndShared) {
  EXPECT_FALSE(sdk_runtime_cell().built());  // nothing in this binary touched it before
  std::vector<std::shared_ptr<Runtime>> handles(8);
  std::vector<std::thread> threads;
  for (auto& h : handles) threads.emplace_back([&h] { h = sdk_runtime_handle(); });
  for (auto& t : threads) t.join();
  for (auto& h : handles) EXPECT_EQ(h.get(), handles[0].get());
  EXPECT_TRUE(sdk_runtime_cell().built());

  std::promise<std::thread::id> ran;
  asio::post(sdk_runtime().executor(), [&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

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

TEST(RuntimeCellTest, ClosedCellStopsItsRuntimeAndBuildsOnlyStoppedOnes) {
  RuntimeCell used("used");
  auto runtime = used.handle();
  EXPECT_NE(thread_of(runtime->executor()), std::this_thread::get_id());
  used.close();
  EXPECT_TRUE(used.closed());
  EXPECT_TRUE(runtime->stopped());
  EXPECT_EQ(used.handle().get(), runtime.get());

  RuntimeCell unused("unused");
  unused.close();
  EXPECT_FALSE(unused.built());
  EXPECT_TRUE(unused.handle()->stopped());  // built after the close: no thread started
}

// Runs `child` in a forked child and returns its exit status (a signal counts as a failure).
template <class Child>
int in_forked_child(Child child) {
  pid_t pid = fork();
  if (pid == 0) _exit(child() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RuntimeCellTest, ForkedChildBuildsItsOwnRuntimeAndLeavesTheParentsAlone) {
  RuntimeCell cell("cell");
  auto parent_runtime = cell.handle();
  PerProcess<int> counter([] { return new int(0); });
  ++counter.get();
  const uint64_t generation = fork_generation();

  EXPECT_EQ(in_forked_child([&] {
              if (fork_generation() != generation + 1 || cell.built() || counter.get() != 0) return false;
              auto own = cell.handle();  // the parent's workers do not exist here
              if (own.get() == parent_runtime.get()) return false;
              std::promise<bool> ran;
              asio::post(own->executor(), [&] { ran.set_value(true); });
              if (!ran.get_future().get()) return false;
              cell.close();  // joins only the child's own workers
              return true;
            }),
            0);
  EXPECT_EQ(counter.get(), 1);
  EXPECT_EQ(cell.handle().get(), parent_runtime.get());
  EXPECT_NE(thread_of(parent_runtime->executor()), std::this_thread::get_id());
  cell.close();
}

TEST(LazyTest, BuildsOnceUnderContention) {
  Lazy<int> cell("cell");
  std::atomic<int> builds{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { EXPECT_EQ(cell.get([&] { ++builds; std::this_thread::yield(); return 7; }), 7); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
}

TEST(LazyTest, FailedBuildPoisons) {
  Lazy<int> cell("cell");
  EXPECT_THROW(cell.get([]() -> int { throw Panic("no threads"); }), Panic);
  EXPECT_TRUE(cell.poisoned());
  try {
    cell.get([] { return 1; });
    FAIL() << "expected a panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "one-time initialization of cell failed before");
  }
}

}  // namespace dvr
