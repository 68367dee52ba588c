// Repeated bytes held in one block: strings keep their bounds through growth, copies and
// moves (empty strings included), and equality compares strings, not just the joined bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "messages/bytes_list.hpp"

namespace dvr::messages {
namespace {

std::vector<std::vector<uint8_t>> strings(const BytesList& list) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i].begin(), list[i].end());
  return out;
}

TEST(BytesListTest, StringsKeepTheirBoundsThroughGrowthCopiesAndMoves) {
  BytesList list;
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(list.joined().empty());
  // Appended one by one, each growth moving what is held; then a reserve that fits adds
  // nothing, and one that does not fit grows again.
  std::vector<std::vector<uint8_t>> expected;
  for (uint8_t i = 0; i < 40; ++i) {
    std::vector<uint8_t> s(i % 5, i);  // every fifth string is empty
    list.push_back(s);
    expected.push_back(s);
  }
  list.reserve(0, 0);
  list.reserve(3, 1000);
  EXPECT_TRUE(list.has_room(3, 1000));
  EXPECT_EQ(strings(list), expected);
  std::vector<uint8_t> joined;
  for (const auto& s : expected) joined.insert(joined.end(), s.begin(), s.end());
  EXPECT_EQ(std::vector<uint8_t>(list.joined().begin(), list.joined().end()), joined);

  BytesList copy = list;
  EXPECT_EQ(copy, list);
  copy.push_back(std::vector<uint8_t>{9});
  EXPECT_EQ(strings(list), expected);  // the copy owns its block
  BytesList moved = std::move(copy);
  EXPECT_EQ(moved.size(), 41u);
  EXPECT_EQ(moved[40][0], 9);
  moved = list;
  EXPECT_EQ(moved, list);
  moved = BytesList{{1}, {}};
  EXPECT_EQ(strings(moved), (std::vector<std::vector<uint8_t>>{{1}, {}}));
  moved.clear();
  EXPECT_EQ(moved, BytesList{});
}

TEST(BytesListTest, AppendsAStringOfItsOwnWhenItMustGrow) {
  // The argument lies in the block that the append replaces. A large block goes back to the
  // system when it is freed, so a read from it after the free faults; a small one would only
  // be read stale.
  for (size_t size : {size_t{3}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> first(size);
    for (size_t i = 0; i < size; ++i) first[i] = static_cast<uint8_t>(i * 7 + 1);
    BytesList list;
    list.push_back(first);
    ASSERT_FALSE(list.has_room(1, size));
    list.push_back(list[0]);
    list.push_back(list.joined().subspan(1, 2));
    EXPECT_EQ(strings(list), (std::vector<std::vector<uint8_t>>{first, first, {first[1], first[2]}}));
  }
}

TEST(BytesListTest, EqualityComparesTheStrings) {
  const BytesList a{{1, 2}, {3}};
  EXPECT_EQ(a, (BytesList{{1, 2}, {3}}));
  EXPECT_NE(a, (BytesList{{1}, {2, 3}}));  // the same bytes, cut elsewhere
  EXPECT_NE(a, (BytesList{{1, 2}, {3}, {}}));
  EXPECT_NE(a, (BytesList{{1, 2}, {4}}));
  EXPECT_NE(BytesList{}, BytesList{{}});
}

}  // namespace
}  // namespace dvr::messages
