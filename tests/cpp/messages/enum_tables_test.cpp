// Enum validity: the defined numbers of every enum with gaps, and contiguous ones at their ends.
#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "messages/debug_text.hpp"
#include "proto_gen/ulo_proto.hpp"
#include "proto_gen/zorel_proto.hpp"

namespace dvr::messages {
namespace {

// Both ends are included when the step lands on them: range(0, 160, 16) gives the 11 numbers 0,
// 16, up to 160. The step has to be positive, or the loop does not end as intended.
std::set<int32_t> range(int32_t from, int32_t to, int32_t step = 1) {
  std::set<int32_t> out;
  for (int32_t v = from; v <= to; v += step) out.insert(v);
  return out;
}

// Works on its own copy of the set and adds the outliers, such as 127 after a run from 0 to 7.
std::set<int32_t> with(std::set<int32_t> s, std::initializer_list<int32_t> more) {
  s.insert(more);
  return s;
}

TEST(EnumTablesTest, DefinedNumbers) {
  struct Case {
    const EnumDesc* e;
    std::set<int32_t> defined;
  };
  // The expected numbers are spelled out here independently of the tables under test, so a change
  // to an enum has to be made in both places.
  const Case cases[] = {
      {&ulo_proto::kSensorCmdEnum, {0, 1, 2, 3, 4, 6, 7}},
      {&ulo_proto::kCtrlBoxPortEnum, range(0, 6)},
      {&ulo_proto::kPpgChipEnum, {0, 1}},
      {&ulo_proto::kAlgoOpModeEnum, range(0, 6)},
      {&zorel_proto::kCtrlModeEnum, with(range(0, 7), {127})},
      {&zorel_proto::kMtrSampleRateEnum, {0, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 16382, 16383}},
      {&zorel_proto::kFingerFaultTypeEnum, with(range(0, 4), {127})},
      {&zorel_proto::kAccSrEnum, with(range(0, 160, 16), {240})},
      {&zorel_proto::kGyroSrEnum, with(range(0, 128, 16), {240})},
      {&zorel_proto::kEmgSrEnum, with(range(0, 6), {127})},
      {&zorel_proto::kOtaCmdEnum, {0, 1, 2, 3, 7}},
      {&zorel_proto::kOtaCmdStatusEnum, with(range(0, 14), {127})},
      {&zorel_proto::kTransferErrorEnum, {0}},
      {&zorel_proto::kDeprecatedFingerFaultTypeEnum, range(0, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e->name);
    // The sweep starts below 0 and goes past 16383, the highest number in any row, so gaps and
    // both outer edges are covered one by one. ASSERT stops at the first wrong number instead of
    // reporting thousands.
    for (int32_t n = -300; n <= 17000; ++n) ASSERT_EQ(c.e->is_valid(n), c.defined.count(n) == 1) << n;
    // The extremes lie far outside the sweep and would show a range check whose arithmetic wraps
    // around.
    EXPECT_FALSE(c.e->is_valid(INT32_MIN));
    EXPECT_FALSE(c.e->is_valid(INT32_MAX));
  }
}

// The result of find is dereferenced at once, so these lookups may use defined numbers only.
TEST(EnumTablesTest, NamesOfBothForms) {
  // The two forms cannot be derived from each other: the underscore between the digits of
  // ACC_SR_12_5 is gone in AccSr125.
  EXPECT_EQ(zorel_proto::kAccSrEnum.find(16)->debug_name, "AccSr125");
  EXPECT_EQ(zorel_proto::kAccSrEnum.find(16)->proto_name, "ACC_SR_12_5");
  EXPECT_EQ(zorel_proto::kAccSrEnum.find(240)->debug_name, "AccPowerDown");
  EXPECT_EQ(zorel_proto::kMtrSampleRateEnum.find(16382)->debug_name, "UponEvent");
  EXPECT_EQ(zorel_proto::kMtrSampleRateEnum.find(16383)->debug_name, "RateOff");
  // The same number 0 has different names in the two hand type enums, so a lookup must go through
  // the right table.
  EXPECT_EQ(zorel_proto::kHandTypeEnum.find(0)->debug_name, "HandtypeUnused");
  EXPECT_EQ(zorel_proto::kDeprecatedHandTypeEnum.find(0)->debug_name, "NotDefined");
  EXPECT_EQ(zorel_proto::kLedModeEnum.find(5)->debug_name, "Blink05hz");
  EXPECT_EQ(zorel_proto::kLedModeEnum.find(5)->proto_name, "LED_MODE_BLINK0_5HZ");
  EXPECT_EQ(zorel_proto::kMainPlatformEnum.find(3)->debug_name, "Stm32f405F");
  // Within one enum the debug names differ in shape: None stands without a prefix, while
  // SamplingRate25 keeps it.
  EXPECT_EQ(ulo_proto::kSamplingRateEnum.find(0)->debug_name, "None");
  EXPECT_EQ(ulo_proto::kSamplingRateEnum.find(2)->debug_name, "SamplingRate25");
  EXPECT_EQ(ulo_proto::kSamplingRateEnum.find(2)->proto_name, "SAMPLING_RATE_25");
  EXPECT_EQ(ulo_proto::kPairCmdEnum.find(2)->debug_name, "Verify");
  EXPECT_EQ(ulo_proto::kSensorTypeEnum.find(7)->debug_name, "SensorArm8ch");
  EXPECT_EQ(zorel_proto::kTransferErrorEnum.find(0)->debug_name, "ErrorUnknown");
  EXPECT_EQ(enum_debug_text(ulo_proto::kSensorCmdEnum, 6), "StartDataStream");
  // 5 is the gap in SensorCmd. Numbers without a name, negative ones included, come out as decimal
  // text instead of failing.
  EXPECT_EQ(enum_debug_text(ulo_proto::kSensorCmdEnum, 5), "5");
  EXPECT_EQ(enum_debug_text(ulo_proto::kCtrlBoxPortEnum, -1), "-1");
}

}  // namespace
}  // namespace dvr::messages
