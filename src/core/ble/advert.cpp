// Manufacturer-data decoding of the two peripheral kinds.
#include "ble/advert.hpp"

namespace dvr::ble {

// The literal must parse, since the result is dereferenced without a test.
Uuid tsrn_service() { return *parse_uuid("0d740001-d26f-4dbb-95e8-a4f5c55c57a9"); }
Uuid paxlum_service() { return *parse_uuid("4de50001-a20c-ae01-bf63-0242ac130002"); }

// The pointer refers into the map, so it holds only while that entry exists. The primary id wins
// even when its bytes are empty.
const std::vector<uint8_t>* find_manufacturer_bytes(const ManufacturerData& data) {
  if (auto it = data.find(kCompanyPrimary); it != data.end()) return &it->second;
  if (auto it = data.find(kCompanySecondary); it != data.end()) return &it->second;
  return nullptr;
}

AdvertStatus decode_status(const std::vector<uint8_t>& bytes, bool is_tsrn, bool is_paxlum) {
  if (is_tsrn && bytes.size() >= 2) return {bytes[0], bytes[1] == 1};
  if (is_paxlum && bytes.size() >= 8) return {bytes[6], bytes[7] == 1};
  return {};
}

}  // namespace dvr::ble
