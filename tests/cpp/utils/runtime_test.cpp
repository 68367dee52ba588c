// The SDK runtime is built lazily and once; a failed build poisons its cell.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "utils/lazy.hpp"
#include "utils/runtime.hpp"

namespace dvr {

TEST(RuntimeTest, SdkRuntimeBuiltOnceAndShared) {
  EXPECT_FALSE(sdk_runtime_built());  // nothing in this binary touched it before
  std::vector<std::shared_ptr<Runtime>> handles(8);
  std::vector<std::thread> threads;
  for (auto& h : handles) threads.emplace_back([&h] { h = sdk_runtime_handle(); });
  for (auto& t : threads) t.join();
  for (auto& h : handles) EXPECT_EQ(h.get(), handles[0].get());
  EXPECT_TRUE(sdk_runtime_built());

  std::promise<std::thread::id> ran;
  asio::post(sdk_runtime().executor(), [&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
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
