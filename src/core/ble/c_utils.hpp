// UUIDs of the Bluetooth LE central: parsing and text forms, the short forms of the
// Bluetooth base UUID, and the reversible peripheral id made from a device address.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::ble {

struct Uuid {
  std::array<uint8_t, 16> bytes{};
  auto operator<=>(const Uuid&) const = default;
};

// The hyphenated form of 36 characters or the 32 hex digits without hyphens, any case.
std::optional<Uuid> parse_uuid(std::string_view text);
// Lower-case hyphenated text of 36 characters.
std::string uuid_text(const Uuid& uuid);
// A 16-bit or 32-bit number on the Bluetooth base UUID (0000xxxx-0000-1000-8000-00805f9b34fb).
Uuid uuid_from_short(uint32_t value);
// "0x2a19" style text for UUIDs on the base UUID, the full text for others.
std::string uuid_short_text(const Uuid& uuid);

// BlueZ names peripherals by their 48-bit device address; the callbacks name them by a UUID.
// The id keeps the address in its last six bytes under a fixed prefix, so the address can
// be recovered from the id alone: AA:BB:CC:DD:EE:FF <-> 00000000-0000-0000-0000-aabbccddeeff.
std::optional<Uuid> peripheral_id_from_address(std::string_view address);
// "AA:BB:CC:DD:EE:FF" (BlueZ's upper-case form), or none for an id not made from an address.
std::optional<std::string> address_from_peripheral_id(const Uuid& id);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(const std::vector<uint8_t>& bytes);

}  // namespace dvr::ble
