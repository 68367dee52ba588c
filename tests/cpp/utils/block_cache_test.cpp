// Large blocks reused per thread: a released block is handed out again on its thread, objects
// are built and destroyed exactly once, and blocks cross threads (the sanitizer runs check
// that nothing is lost or used after release).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "utils/block_cache.hpp"

namespace dvr::utils {
namespace {

int g_live = 0;

struct Large {
  explicit Large(std::string t = "default") : text(std::move(t)) { ++g_live; }
  Large(const Large& o) : text(o.text) { ++g_live; }
  ~Large() { --g_live; }
  std::string text;
  std::array<char, 2000> payload{};
};
static_assert(sizeof(Large) > kMallocThreadCacheMax);

TEST(BlockCacheTest, AReleasedBlockIsHandedOutAgainOnItsThread) {
  Large* a = block_new<Large>("first");
  EXPECT_EQ(a->text, "first");
  void* where = a;
  block_delete(a);
  Large* b = block_new<Large>(Large("second"));
  EXPECT_EQ(static_cast<void*>(b), where);
  EXPECT_EQ(b->text, "second");
  EXPECT_EQ(b->payload[1999], 0);  // built anew, not left over
  block_delete(b);
  EXPECT_EQ(g_live, 0);
}

TEST(BlockCacheTest, BlocksCrossThreadsAndThreadsEmptyTheirCaches) {
  std::vector<Large*> made;
  std::thread maker([&] {
    for (int i = 0; i < 20; ++i) made.push_back(block_new<Large>(std::to_string(i)));
  });
  maker.join();
  std::thread releaser([&] {
    for (Large* p : made) block_delete(p);  // more than a cache keeps: the rest go to malloc
    Large* again = block_new<Large>("again");
    EXPECT_EQ(again->text, "again");
    block_delete(again);
  });
  releaser.join();
  EXPECT_EQ(g_live, 0);
}

}  // namespace
}  // namespace dvr::utils
