// The payload decoder policy of the message parser.
#include "proto/device_decoder.hpp"

#include "proto/enums.hpp"
#include "utils/log.hpp"

namespace dvr::proto {

std::expected<DeviceMessage, ParserError> DeviceDecoder::decode(const Frame& frame) const {
  auto message = decode_payload(frame.parser_type, frame.source, frame.destination, frame.payload);
  if (!message || message->is_ulo()) return message;
  // Hand messages are rendered here, at every level: one that has no JSON form is dropped.
  auto json = device_message_to_json(*message);
  if (!json) return std::unexpected(ParserError{JsonError{std::move(json.error())}});
  DVR_DEBUG(kMsgParserTarget, "Decoded message: {}", *json);
  return message;
}

}  // namespace dvr::proto
