// Enum tables: declared order, lookups by value, undefined values.
#include <gtest/gtest.h>

#include "proto/msg_type.hpp"

namespace dvr::proto {

// The table's index is not the enum's value: slot 6 holds value 2. The values have gaps too, so
// looking up 14 finds no member although 16 maps to Oyme.
TEST(EnumTableTest, MsgTypeTable) {
  static_assert(enum_type_name<MsgType>() == "MsgType");
  static_assert(enum_members<MsgType>().size() == 16);
  static_assert(enum_members<MsgType>()[6].name == "Calverin" && enum_members<MsgType>()[6].value == 2);
  EXPECT_EQ(enum_name(MsgType::FardelV1_5), "FardelV1_5");
  EXPECT_EQ(enum_name(static_cast<MsgType>(14)), "");
  EXPECT_EQ(enum_from_value<MsgType>(16), MsgType::Oyme);
  EXPECT_FALSE(enum_from_value<MsgType>(14).has_value());
  EXPECT_FALSE(enum_from_value<MsgType>(17).has_value());
}

}  // namespace dvr::proto
