// Frame builder and the two process-wide builders.
#include "proto/msg_builder.hpp"

#include "proto/header_config.hpp"
#include "utils/byte_list.hpp"
#include "utils/crc.hpp"
#include "utils/log.hpp"

namespace dvr::proto {

MessageBuilder::MessageBuilder(MsgType type) : builder_type_(type) {
  const HeaderConfig config = builder_header_config(type);
  const auto prefix = config.header_prefix();
  // The prefix span points into the local config, so its bytes are copied before the constructor
  // returns.
  header_prefix_.assign(prefix.begin(), prefix.end());
  header_version_ = config.header_version;
  DVR_DEBUG(kMsgBuilderTarget, "BuilderType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}",
            msg_type_name(type), config.project_id, header_version_, utils::hex_list(header_prefix_));
}

std::vector<uint8_t> MessageBuilder::build_frame(std::span<const uint8_t> payload, uint8_t destination) const {
  std::vector<uint8_t> frame;
  // The 5 covers the length and the three module bytes, the 2 the CRC. A 3-byte Ulo payload gives
  // 6 + 5 + 3 + 2 = 16 bytes, the same total the parser expects from 11 + 3 + 2.
  frame.reserve(header_prefix_.size() + 5 + payload.size() + 2);
  frame.assign(header_prefix_.begin(), header_prefix_.end());
  const auto len = static_cast<uint16_t>(payload.size());
  // Low byte first, as the parser's read_le16 expects: a length of 300 (0x012C) is written as 2C
  // 01.
  frame.push_back(static_cast<uint8_t>(len & 0xFF));
  frame.push_back(static_cast<uint8_t>(len >> 8));
  // These three bytes make up the rest of the 11-byte version 2 header, so their order must match
  // the offsets handle_frame reads.
  if (header_version_ == 2) {
    frame.push_back(0x01);  // source: the application
    frame.push_back(destination);
    frame.push_back(reserved_);
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Computed while the frame ends with the payload, because the parser checks all bytes except the
  // last two. Appending anything earlier or later would break the match.
  const uint16_t crc = utils::crc16_modbus(frame);
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

// Made when the library loads and never destroyed (leaked on purpose so no exit-time
// destructor races a late user).
const MessageBuilder* const kit_frame_builder = new MessageBuilder(MsgType::Ulo);
const MessageBuilder* const zorel_msg_builder = new MessageBuilder(MsgType::Zorel);

const MessageBuilder& KIT_FRAME_BUILDER() { return *kit_frame_builder; }
const MessageBuilder& ZOREL_MSG_BUILDER() { return *zorel_msg_builder; }

}  // namespace dvr::proto
