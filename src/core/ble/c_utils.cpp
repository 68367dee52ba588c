// UUID parsing and formatting, and the address <-> peripheral id conversion.
#include "ble/c_utils.hpp"

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace dvr::ble {

namespace {

// Converts UUIDs and device addresses between text and 16-byte values, keeping no state between
// calls. The parsers read two hex digits per byte through one digit helper, whose -1 for any other
// character becomes an empty optional. Bytes stay in text order, so formatting a parsed value
// gives back the same digits, in lower case for UUIDs and upper case for addresses.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The Bluetooth base UUID without its first four bytes.
constexpr std::array<uint8_t, 12> kBaseTail{0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  if (hyphenated && (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')) return std::nullopt;
  Uuid out;
  size_t byte = 0;
  // The step varies: one past a hyphen, two past a digit pair. With the length and hyphens checked
  // above, every group has an even number of digits, so `i + 1` stays inside the text and exactly
  // 16 bytes are written.
  for (size_t i = 0; i < text.size();) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      ++i;
      continue;
    }
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::string uuid_text(const Uuid& u) {
  const auto& b = u.bytes;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// Most significant byte first: 0x2A19 fills bytes 0 to 3 with 00 00 2a 19, giving
// 00002a19-0000-1000-8000-00805f9b34fb.
Uuid uuid_from_short(uint32_t value) {
  Uuid u;
  u.bytes[0] = static_cast<uint8_t>(value >> 24);
  u.bytes[1] = static_cast<uint8_t>(value >> 16);
  u.bytes[2] = static_cast<uint8_t>(value >> 8);
  u.bytes[3] = static_cast<uint8_t>(value);
  for (size_t i = 0; i < kBaseTail.size(); ++i) u.bytes[4 + i] = kBaseTail[i];
  return u;
}

std::string uuid_short_text(const Uuid& u) {
  for (size_t i = 0; i < kBaseTail.size(); ++i)
    if (u.bytes[4 + i] != kBaseTail[i]) return uuid_text(u);
  uint32_t value = uint32_t{u.bytes[0]} << 24 | uint32_t{u.bytes[1]} << 16 | uint32_t{u.bytes[2]} << 8 | u.bytes[3];
  // The width of 6 counts the "0x", so 0x19 prints as "0x0019", while a value above 0xffff prints
  // all its digits.
  return fmt::format("{:#06x}", value);
}

std::optional<Uuid> peripheral_id_from_address(std::string_view address) {
  // Six two-digit groups separated by colons: 17 characters.
  if (address.size() != 17) return std::nullopt;
  Uuid out;
  for (size_t g = 0; g < 6; ++g) {
    // Each group takes three characters with its colon: group 5 reads positions 15 and 16, after
    // the colon at 14.
    size_t at = g * 3;
    if (g > 0 && address[at - 1] != ':') return std::nullopt;
    int hi = hex_value(address[at]);
    int lo = hex_value(address[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes[10 + g] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<std::string> address_from_peripheral_id(const Uuid& id) {
  // An id made from an address leaves these ten bytes zero, so a non-zero one has no address to
  // recover.
  for (size_t i = 0; i < 10; ++i)
    if (id.bytes[i] != 0) return std::nullopt;
  const auto& b = id.bytes;
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string utf8_lossy(const std::vector<uint8_t>& b) {
  std::string out;
  out.reserve(b.size());
  const uint8_t* p = b.data();
  const uint8_t* end = p + b.size();
  while (p < end) {
    const utils::Utf8Char c = utils::next_utf8_char(p, end);
    if (c.valid) out.append(reinterpret_cast<const char*>(p), c.length);
    else out += "\xEF\xBF\xBD";
    // An invalid sequence also advances by its own length, giving one replacement character for
    // the whole sequence.
    p += c.length;
  }
  return out;
}

}  // namespace dvr::ble
