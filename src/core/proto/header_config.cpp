// Header configuration table of the frame protocol.
#include "proto/header_config.hpp"

#include <algorithm>

namespace dvr::proto {
namespace {

// The magic and tail together must fit the 7-byte prefix array, since the copies are not bounded
// here. The longest case, 4 magic bytes plus a tail of 3, fills it exactly.
HeaderConfig make(uint8_t version, std::size_t header_len, std::span<const uint8_t> magic,
                  std::initializer_list<uint8_t> tail, uint8_t project_id) {
  HeaderConfig c;
  c.header_version = version;
  c.header_len = header_len;
  std::copy(magic.begin(), magic.end(), c.prefix);
  std::copy(tail.begin(), tail.end(), c.prefix + magic.size());
  c.prefix_len = magic.size() + tail.size();
  c.project_id = project_id;
  return c;
}

}  // namespace

HeaderConfig parser_header_config(MsgType type) {
  const auto t = static_cast<uint8_t>(type);
  switch (type) {
    case MsgType::PaxLum:
    case MsgType::Fardel:
    case MsgType::FardelV1_5:
    case MsgType::Hestin:
    case MsgType::HestinV2:
      // The 8 header bytes are the 6-byte prefix plus the 16-bit length, which the parser reads at
      // offset prefix_len.
      return make(1, 8, kMagicV12, {0x01, t}, t);
    case MsgType::Calverin:
    case MsgType::Yeln:
    case MsgType::VUX:
    case MsgType::Tolvan:
    case MsgType::Pimro:
    case MsgType::Sarvik:
    case MsgType::Oyme:
      // The 12-byte header carries one more fixed byte, 0x01, which belongs to the prefix.
      return make(2, 12, kMagicV12, {0x02, t, 0x01}, t);
    case MsgType::Nuvrel:
    case MsgType::Ulo:
      // 11 is the prefix (6), the length (2), then source, destination and a reserved byte, which
      // handle_frame finds by counting back from header_len.
      return make(2, 11, kMagicV12, {0x02, t}, t);
    case MsgType::Zorel:
      // Only the magic is fixed here: bytes 4 and 5 carry destination and source, so they cannot
      // be part of the searched prefix.
      return make(0, 8, kMagicV0, {}, 0x0a);
    case MsgType::Tessarn:
      break;
  }
  return make(0, 0, kMagicV12, {0x00, 0x00}, 0x00);
}

HeaderConfig builder_header_config(MsgType type) {
  const auto t = static_cast<uint8_t>(type);
  // These values must equal the parser's for the same types, or built frames would not match the
  // prefix it searches for.
  if (type == MsgType::Nuvrel || type == MsgType::Ulo) return make(2, 11, kMagicV12, {0x02, t}, t);
  return make(0, 8, kMagicV0, {}, 0x0a);
}

}  // namespace dvr::proto
