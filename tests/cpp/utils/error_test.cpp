// Error chains render in their full form.
#include <gtest/gtest.h>

#include "utils/error.hpp"

namespace dvr {

// Compares full() with exact text: a lone message stands by itself, a single cause is indented
// without a number, two causes are numbered from 0, and context() pushes the earlier message down
// into the causes.
TEST(ErrorTest, FullFormOfChains) {
  struct Case {
    Error error;
    std::string expected;
  };
  const Case cases[] = {
      {Error("plain"), "plain"},
      {Error("outer", {"inner"}), "outer\n\nCaused by:\n    inner"},
      {Error("outer", {"a", "b"}), "outer\n\nCaused by:\n    0: a\n    1: b"},
      {Error("outer", {"two\nlines"}), "outer\n\nCaused by:\n    two\n    lines"},
      {Error("inner").context("middle").context("outer"), "outer\n\nCaused by:\n    0: middle\n    1: inner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.error.full(), c.expected);
  }
}

}  // namespace dvr
