// UUID text forms, the address <-> peripheral id conversion and lossy UTF-8 decoding.
#include <gtest/gtest.h>

#include "ble/c_utils.hpp"

namespace dvr::ble {

// Pins the text forms of UUIDs, the mapping between a device address and a peripheral id, and the
// decoding of bytes that may not be UTF-8. Parsing accepts either letter case, with or without
// hyphens, while formatting gives one lower-case hyphenated form. The conversions return an empty
// result for bad input, so the tests check for a value before reading it wherever failure is
// possible.
TEST(BleUuidTest, ParsesAndFormats) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: rejected
  };
  const Case cases[] = {
      {"0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"},
      {"0D740001-D26F-4DBB-95E8-A4F5C55C57A9", "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"},
      {"0d740001d26f4dbb95e8a4f5c55c57a9", "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"},
      {"0d740001-d26f-4dbb-95e8-a4f5c55c57a", nullptr},     // 35 characters
      {"0d740001-d26f-4dbb-95e8-a4f5c55c57a9a", nullptr},   // 37 characters
      {"0d740001xd26f-4dbb-95e8-a4f5c55c57a9", nullptr},    // hyphen misplaced
      {"0d740001-d26f-4dbb-95e8-a4f5c55c57ag", nullptr},    // not hex
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parse_uuid(c.text);
    if (c.expected == nullptr) {
      EXPECT_FALSE(u.has_value());
    } else {
      ASSERT_TRUE(u.has_value());
      EXPECT_EQ(uuid_text(*u), c.expected);
    }
  }
}

TEST(BleUuidTest, ShortFormsOnTheBaseUuid) {
  // A short id fills the first 32 bits of the base UUID. Its short text has at least four digits,
  // so 0x2A19 prints as 0x2a19, while 0x12345678 needs all eight.
  EXPECT_EQ(uuid_text(uuid_from_short(0x2A19)), "00002a19-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(uuid_short_text(uuid_from_short(0x2A19)), "0x2a19");
  EXPECT_EQ(uuid_short_text(uuid_from_short(0x12345678)), "0x12345678");
  // A UUID that is not on the base has no short form and comes back as its full text.
  EXPECT_EQ(uuid_short_text(*parse_uuid("0d740001-d26f-4dbb-95e8-a4f5c55c57a9")), "0d740001-d26f-4dbb-95e8-a4f5c55c57a9");
}

TEST(BleUuidTest, OrderIsTheOrderOfTheText) {
  auto a = *parse_uuid("0d740003-d26f-4dbb-95e8-a4f5c55c57a9");
  auto b = *parse_uuid("0d740004-d26f-4dbb-95e8-a4f5c55c57a9");
  auto c = *parse_uuid("4de50001-a20c-ae01-bf63-0242ac130002");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(BlePeripheralIdTest, AddressRoundTrip) {
  // The six address bytes become the last twelve hex digits of the id, after ten zero bytes. The
  // input mixes letter cases on purpose: the id text is lower case and the address read back is
  // upper case.
  auto id = peripheral_id_from_address("AA:bb:0C:DD:EE:01");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(uuid_text(*id), "00000000-0000-0000-0000-aabb0cddee01");
  EXPECT_EQ(address_from_peripheral_id(*id), "AA:BB:0C:DD:EE:01");
  // Upper-case id text from a caller gives the same address.
  EXPECT_EQ(address_from_peripheral_id(*parse_uuid("00000000-0000-0000-0000-AABB0CDDEE01")), "AA:BB:0C:DD:EE:01");
}

TEST(BlePeripheralIdTest, RejectsWhatIsNotAnAddressOrAnAddressId) {
  for (const char* bad : {"AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FF:00", "AA-BB-CC-DD-EE-FF", "AA:BB:CC:DD:EE:GG", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(peripheral_id_from_address(bad).has_value());
  }
  // This UUID has nonzero bytes where an address id has zeros, so no address is returned.
  EXPECT_FALSE(address_from_peripheral_id(*parse_uuid("0d740001-d26f-4dbb-95e8-a4f5c55c57a9")).has_value());
}

TEST(BleUtf8Test, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";
  // One replacement stands for a valid beginning that is cut short, as in E2 82 before 'x'. Where
  // the second byte can't follow the first, as in ED A0 80 or C0 80, each byte gets its own.
  const Case cases[] = {
      {{'A', 'c', 'm', 'e'}, "Acme"},
      {{0xC3, 0xA9}, "\xC3\xA9"},                       // é
      {{'a', 0xFF, 'b'}, "a" + r + "b"},                 // invalid byte
      {{0xC3}, r},                                       // truncated at the end
      {{0xE2, 0x82, 'x'}, r + "x"},                      // truncated 3-byte sequence: one replacement
      {{0xED, 0xA0, 0x80}, r + r + r},                   // surrogate: each byte replaced
      {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},    // 4-byte sequence
      {{0xC0, 0x80}, r + r},                             // overlong form
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(utf8_lossy(c.bytes), c.expected);
  }
}

}  // namespace dvr::ble
