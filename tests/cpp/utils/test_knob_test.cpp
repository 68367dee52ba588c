// The test-only limits: which texts give a limit, and what their records say they replace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "modbus/modbus_ctx.hpp"
#include "utils/runtime.hpp"
#include "utils/test_knob.hpp"
#include "utils/whole_write.hpp"
#include "zorel/device_ota.hpp"

namespace dvr::utils {
namespace {

using std::chrono::milliseconds;

TEST(TestKnobTest, OnlyWholeMillisecondsUpToTheCeilingCount) {
  struct Case {
    std::string text;
    std::optional<milliseconds> value;
  };
  for (const auto& c : {
           Case{"1", milliseconds(1)},
           Case{"2000", milliseconds(2000)},
           Case{"0050", milliseconds(50)},
           Case{"3600000", milliseconds(3600000)},  // one hour, the ceiling
           Case{"3600001", std::nullopt},
           Case{"0", std::nullopt},
           Case{"000", std::nullopt},
           Case{"", std::nullopt},
           Case{"-1", std::nullopt},  // strtoull would take it as 2^64 - 1
           Case{"+5", std::nullopt},
           Case{" 5", std::nullopt},
           Case{"5 ", std::nullopt},
           Case{"5ms", std::nullopt},
           Case{"0x10", std::nullopt},
           Case{"1.5", std::nullopt},
           Case{"9223372036854775", std::nullopt},     // overflows steady_clock's nanoseconds
           Case{"9223372036854775807", std::nullopt},  // the largest int64
           Case{"18446744073709551615", std::nullopt},  // the largest uint64
           Case{"99999999999999999999999999999999999", std::nullopt},  // beyond any integer type
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_test_limit(c.text), c.value);
  }
}

TEST(TestKnobTest, RecordsNameTheRealLimitTheyReplace) {
  // Each knob's text names the real limit with its value, taken here from its owner.
  const std::pair<const char*, milliseconds> real[] = {
      {kWriteStallTestEnv, WRITE_STALL_LIMIT},
      {kDfuSilenceTestEnv, zorel::DFU_SILENCE_LIMIT},
      {kOtaPauseTestEnv, zorel::OTA_SEND_DELAY},
      {kSpareIdleTestEnv, ::dvr::kSpareIdle},
      {kAttemptTestEnv, modbus::MODBUS_ATTEMPT_TIMEOUT},
  };
  ASSERT_EQ(test_knobs().size(), std::size(real));
  for (const auto& [env, limit] : real) {
    SCOPED_TRACE(env);
    auto knob = std::find_if(test_knobs().begin(), test_knobs().end(),
                             [&](const TestKnob& k) { return std::string_view(k.env) == env; });
    ASSERT_NE(knob, test_knobs().end());
    EXPECT_NE(knob->replaces.find(fmt::format(" {} ms ", limit.count())), std::string_view::npos) << knob->replaces;
  }
}

}  // namespace
}  // namespace dvr::utils
