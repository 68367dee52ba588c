// Manufacturer-data decoding of the two peripheral kinds and the choice of data
// characteristics.
#include <gtest/gtest.h>

#include "ble/advert.hpp"
#include "ble/lib.hpp"

namespace dvr::ble {

// Checks how advertisement bytes become a battery level and a pairing flag, and how the receive
// and transmit characteristics are picked from a list. Decoding runs in two steps:
// find_manufacturer_bytes picks the payload by company id, then decode_status reads it in the
// layout chosen by the two kind flags. The characteristic tests build their lists with ch and
// compare either UUID text or the returned address.
TEST(BleAdvertTest, DecodesByAdvertisedKind) {
  struct Case {
    const char* name;
    ManufacturerData data;
    bool tsrn, paxlum;
    bool found;
    uint8_t battery;
    bool pairing;
  };
  // In the tsrn rows byte 0 is the battery level and byte 1 signals pairing when it is 1, so
  // {0x55, 0x01} gives 85 and true. The first paxlum row has 0x64 at index 6, which gives 100. A
  // payload too short for its layout yields 0 and false, though it still counts as found.
  const Case cases[] = {
      {"tsrn", {{0x4D51, {0x55, 0x01}}}, true, false, true, 85, true},
      {"tsrn one byte", {{0x4D51, {0x55}}}, true, false, true, 0, false},
      {"tsrn pairing byte 2", {{0x4D51, {0x55, 0x02}}}, true, false, true, 85, false},
      {"paxlum", {{0x514D, {0, 0, 0, 0, 0, 0, 0x64, 0x02}}}, false, true, true, 100, false},
      {"paxlum seven bytes", {{0x514D, {0, 0, 0, 0, 0, 0, 0x64}}}, false, true, true, 0, false},
      {"both kinds: tsrn first", {{0x4D51, {0x10, 0x01}}}, true, true, true, 16, true},
      {"both kinds, eight bytes: still the tsrn layout", {{0x4D51, {0, 0, 0, 0, 0, 0, 9, 1}}}, true, true, true, 0, false},
      {"both ids: 0x4D51 only", {{0x4D51, {1, 1}}, {0x514D, {9, 9}}}, true, false, true, 1, true},
      {"no known kind", {{0x4D51, {0x55, 0x01}}}, false, false, true, 0, false},
      {"other company", {{0x1234, {0x55, 0x01}}}, true, false, false, 0, false},
      {"empty", {}, true, false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* bytes = find_manufacturer_bytes(c.data);
    ASSERT_EQ(bytes != nullptr, c.found);
    // Rows without a payload are compared with a default AdvertStatus, which must read 0 and
    // false.
    AdvertStatus s = bytes != nullptr ? decode_status(*bytes, c.tsrn, c.paxlum) : AdvertStatus{};
    EXPECT_EQ(s.battery_level, c.battery);
    EXPECT_EQ(s.is_in_pairing_mode, c.pairing);
  }
}

// Both parse results are dereferenced unchecked, so the texts passed in must be valid UUIDs.
Characteristic ch(const char* uuid, const char* service, uint8_t props) {
  return Characteristic{*parse_uuid(uuid), *parse_uuid(service), props, ""};
}

TEST(BleCharacteristicsTest, ChoosesRxAndTxInDataServices) {
  const char* tsrn = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9";
  const char* other = "0000fff0-0000-1000-8000-00805f9b34fb";
  std::vector<Characteristic> chars{
      ch("0d740004-d26f-4dbb-95e8-a4f5c55c57a9", tsrn, kPropNotify),
      ch("0d740003-d26f-4dbb-95e8-a4f5c55c57a9", tsrn, kPropNotify),
      ch("00000001-0000-1000-8000-00805f9b34fb", other, kPropNotify | kPropWrite),  // not a data service
      ch("0d740002-d26f-4dbb-95e8-a4f5c55c57a9", tsrn, kPropWriteWithoutResponse),
  };
  // Two tsrn entries can notify and 0d740004 is listed first, yet the expected RX is 0d740003, so
  // the choice must not follow insertion order.
  std::sort(chars.begin(), chars.end());
  ASSERT_NE(choose_rx(chars), nullptr);
  EXPECT_EQ(uuid_text(choose_rx(chars)->uuid), "0d740003-d26f-4dbb-95e8-a4f5c55c57a9");
  ASSERT_NE(choose_tx(chars), nullptr);
  EXPECT_EQ(uuid_text(choose_tx(chars)->uuid), "0d740002-d26f-4dbb-95e8-a4f5c55c57a9");

  // One characteristic with Notify and Write is both RX and TX.
  std::vector<Characteristic> both{ch("4de5a20c-0003-ae0b-bf63-0242ac130002", "4de5a20c-0001-ae0b-bf63-0242ac130002",
                                      kPropNotify | kPropWrite)};
  EXPECT_EQ(choose_rx(both), &both[0]);
  EXPECT_EQ(choose_tx(both), &both[0]);

  std::vector<Characteristic> notify_only{ch("0d740003-d26f-4dbb-95e8-a4f5c55c57a9", tsrn, kPropNotify)};
  EXPECT_EQ(choose_tx(notify_only), nullptr);
}

TEST(BleCharacteristicsTest, DataCharacteristicsByUuidAlone) {
  for (const char* u : {"0d740003-d26f-4dbb-95e8-a4f5c55c57a9", "4de50003-a20c-ae01-bf63-0242ac130002",
                        "4de50003-a20c-ae0c-bf63-0242ac130002", "4de5a20c-0003-ae0b-bf63-0242ac130002"}) {
    SCOPED_TRACE(u);
    EXPECT_TRUE(is_data_characteristic(*parse_uuid(u)));
  }
  EXPECT_FALSE(is_data_characteristic(*parse_uuid("0d740001-d26f-4dbb-95e8-a4f5c55c57a9")));
  EXPECT_FALSE(is_data_characteristic(uuid_from_short(0x2A19)));
}

}  // namespace dvr::ble
