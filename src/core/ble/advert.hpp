// Advertisement decoding: the battery level and pairing flag that the maker's two
// peripheral kinds put into their manufacturer data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "ble/c_utils.hpp"

namespace dvr::ble {

inline constexpr uint16_t kCompanyPrimary = 0x4D51;
inline constexpr uint16_t kCompanySecondary = 0x514D;

// Advertised services that tell the two peripheral kinds apart.
Uuid tsrn_service();
Uuid paxlum_service();

using ManufacturerData = std::map<uint16_t, std::vector<uint8_t>>;

struct AdvertStatus {
  uint8_t battery_level = 0;
  bool is_in_pairing_mode = false;
};

// The bytes under 0x4D51, else under 0x514D; none when neither is present.
const std::vector<uint8_t>* find_manufacturer_bytes(const ManufacturerData& data);

// Decodes the bytes by the layout of the advertised kind: `tsrn` (battery byte 0, pairing
// byte 1 == 1, at least 2 bytes) is tried before `paxlum` (battery byte 6, pairing byte
// 7 == 1, at least 8 bytes); otherwise battery 0 and no pairing.
AdvertStatus decode_status(const std::vector<uint8_t>& bytes, bool is_tsrn, bool is_paxlum);

}  // namespace dvr::ble
