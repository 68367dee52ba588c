// The hand's enum and register tables, and the member-from-number rule.
#include <gtest/gtest.h>

#include <set>

#include "zorel/enums.hpp"
#include "zorel/registers.hpp"

namespace dvr::zorel {
namespace {

// Pins the enum and register tables to literal numbers, so a member that is added, dropped or
// renumbered fails here. This helper copies the member values in table order, which lets the
// callers check order as well as content. Small enums are compared whole, the long register maps
// by count, order and sampled addresses, and enum_from_low_byte is tried on both defined and
// undefined numbers.
template <class E>
std::vector<uint32_t> numbers() {
  std::vector<uint32_t> out;
  for (auto& m : enum_members<E>()) out.push_back(m.value);
  return out;
}

TEST(HandEnumsTest, MembersAndNumbers) {
  EXPECT_EQ(numbers<Baudrate>(), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(numbers<BaudrateCAN>(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // The numbering has a gap: 8, 9 and 10 have no member, which is why 8 is refused in the low-byte
  // test although 11 is accepted.
  EXPECT_EQ(numbers<ZorelError>(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 11}));
  EXPECT_EQ(numbers<ActionSequenceId>(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(numbers<LedColor>().size(), 8u);
  EXPECT_EQ(numbers<LedMode>().size(), 7u);
  EXPECT_EQ(numbers<DfuState>().size(), 6u);
  EXPECT_EQ(enum_name(LedMode::Blink0_5Hz), "Blink0_5Hz");
  EXPECT_EQ(enum_name(PressState::None), "None");
  EXPECT_EQ(enum_type_name<ZorelFirmwareType>(), "ZorelFirmwareType");
  EXPECT_EQ(baudrate_bits(Baudrate::Baud115200), 115200u);
  EXPECT_EQ(baudrate_bits(Baudrate::Baud57600), 57600u);
  EXPECT_EQ(baudrate_bits(Baudrate::Baud19200), 19200u);
  EXPECT_EQ(baudrate_bits(Baudrate::Baud460800), 460800u);
}

TEST(HandEnumsTest, MemberFromLowByte) {
  EXPECT_EQ(enum_from_low_byte<FingerId>(257), FingerId::Thumb);
  // -255 ends in the byte 0x01 in two's complement, just like 257 (0x0101), so both give finger 1.
  EXPECT_EQ(enum_from_low_byte<FingerId>(-255), FingerId::Thumb);
  EXPECT_EQ(enum_from_low_byte<SkuType>(0x0102), SkuType::MediumLeft);
  EXPECT_EQ(enum_from_low_byte<ZorelError>(11), ZorelError::SystemIsBusy);
  EXPECT_EQ(enum_from_low_byte<ActionSequenceId>(10), ActionSequenceId::CustomGesture1);
  struct Bad {
    int64_t value;
    std::string text;
    std::function<void()> call;
  };
  // Reduction to the low byte comes before the lookup: 256 becomes 0 and -1 becomes 255, and
  // neither is a finger.
  const Bad bad[] = {
      {0, "Invalid value for enum FingerId", [] { enum_from_low_byte<FingerId>(0); }},
      {7, "Invalid value for enum FingerId", [] { enum_from_low_byte<FingerId>(7); }},
      {256, "Invalid value for enum FingerId", [] { enum_from_low_byte<FingerId>(256); }},
      {-1, "Invalid value for enum FingerId", [] { enum_from_low_byte<FingerId>(-1); }},
      {8, "Invalid value for enum ZorelError", [] { enum_from_low_byte<ZorelError>(8); }},
      {7, "Invalid value for enum ActionSequenceId", [] { enum_from_low_byte<ActionSequenceId>(7); }},
      {4, "Invalid value for enum Baudrate", [] { enum_from_low_byte<Baudrate>(4); }},
      {5, "Invalid value for enum SkuType", [] { enum_from_low_byte<SkuType>(5); }},
      {3, "Invalid value for enum PressState", [] { enum_from_low_byte<PressState>(3); }},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text + " " + std::to_string(b.value));
    try {
      b.call();
      // Reached only when the call returns normally. It records a failure without leaving the
      // test, so the remaining cases still run.
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_EQ(std::string(p.what()), b.text);
    }
  }
}

template <class E>
void expect_ascending_unique(std::size_t count) {
  auto n = numbers<E>();
  EXPECT_EQ(n.size(), count);
  // is_sorted accepts equal neighbours, so the set's size below is what catches a repeated
  // address.
  EXPECT_TRUE(std::is_sorted(n.begin(), n.end()));
  EXPECT_EQ(std::set<uint32_t>(n.begin(), n.end()).size(), count);
}

TEST(RegisterMapsTest, MembersAndAddresses) {
  expect_ascending_unique<RegisterAddressV1>(112);
  expect_ascending_unique<RegisterAddressV2>(52);
  EXPECT_EQ(addr(RegisterAddressV1::GetTouchRawDataPinky), 4388);
  EXPECT_EQ(addr(RegisterAddressV1::GetPinkyStatus), 4067);
  EXPECT_EQ(addr(RegisterAddressV1::GetPinkyMutualProximity1), 4065);
  EXPECT_EQ(addr(RegisterAddressV1::GetRingTangentialDirection3), 4049);
  EXPECT_EQ(addr(RegisterAddressV1::GetMiddleSelfProximity2), 4036);
  EXPECT_EQ(addr(RegisterAddressV1::Speed), 1016);
  EXPECT_EQ(addr(RegisterAddressV1::ManualCalibration), 1034);
  EXPECT_EQ(addr(RegisterAddressV2::Speed), 1034);
  EXPECT_EQ(addr(RegisterAddressV2::GetSn), 3010);
  EXPECT_EQ(addr(RegisterAddressV2::PositionAndTimeSingle), 1052);
  EXPECT_EQ(addr(RegisterAddressV2::FingerMaxCurrentRead), 964);
  // No member in the gaps or for the second halves of 32-bit values.
  for (uint32_t gap : {4007u, 4019u, 4064u, 4066u, 4068u, 1003u, 1017u, 1024u}) {
    SCOPED_TRACE(gap);
    // 4066, for example, is the second word of the value that starts at 4065, and only the first
    // address has a member.
    EXPECT_EQ(enum_find<RegisterAddressV1>(gap), nullptr);
  }
  for (uint32_t gap : {939u, 1067u, 2024u}) {
    SCOPED_TRACE(gap);
    EXPECT_EQ(enum_find<RegisterAddressV2>(gap), nullptr);
  }
  EXPECT_EQ(enum_members<RegisterAddressV1>().front().name, "EnterOta");
  // Positions count from zero, so 35 members stand ahead of the thumb's first force register. A
  // member inserted before it shifts this index.
  EXPECT_EQ(enum_members<RegisterAddressV1>()[35].name, "GetThumbNormalForce1");
}

}  // namespace
}  // namespace dvr::zorel
