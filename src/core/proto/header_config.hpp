// Frame header layouts per device type, shared by the frame builder and the frame parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "proto/msg_type.hpp"

namespace dvr::proto {

// The two magics, written and compared byte for byte.
inline constexpr uint8_t kMagicV12[4] = {'H', 'T', 'V', 'W'};  // header versions 1 and 2
inline constexpr uint8_t kMagicV0[4] = {'H', 't', 'W', 'K'};   // header version 0 (the hand)

// What a parser derives from its device type: the fixed prefix that opens every frame (and
// that the parser searches for), the header version and length, and the project id that is
// only ever logged.
struct HeaderConfig {
  uint8_t header_version = 0;
  std::size_t header_len = 0;
  uint8_t prefix[7] = {};
  std::size_t prefix_len = 0;
  uint8_t project_id = 0;

  std::span<const uint8_t> header_prefix() const { return {prefix, prefix_len}; }
};

// The parser's configuration of a type. Tessarn (0) has no frame layout of its own: it gets
// header version 0 with header length 0 and the prefix HTVW 00 00.
HeaderConfig parser_header_config(MsgType type);

// The builder's smaller configuration: version 2 for Nuvrel and Ulo, version 0 (HtWK,
// project id 0xa) for every other type.
HeaderConfig builder_header_config(MsgType type);

// The debug name of a type ("Ulo"); empty for a number no member has.
inline std::string_view msg_type_name(MsgType type) { return enum_name(type); }

}  // namespace dvr::proto
