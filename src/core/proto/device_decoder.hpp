// The payload decoder policy of the message parser (see proto/msg_parser.hpp): checked frames
// of the kit and the hand become DeviceMessage values.
#pragma once

#include <expected>

#include "proto/device_message.hpp"
#include "proto/frame_parser.hpp"
#include "proto/parser_error.hpp"

namespace dvr::proto {

struct DeviceDecoder {
  using Message = DeviceMessage;

  // Kit frames: decode_ulo_message. Hand frames: decode_zorel_message, then the message is
  // rendered as JSON whatever the log level; a message that cannot be rendered fails with
  // JsonError and is never published, one that can is logged at debug level as
  // "Decoded message: <json>". Any other parser type: UnknownProtoType.
  std::expected<DeviceMessage, ParserError> decode(const Frame& frame) const;
};

}  // namespace dvr::proto
