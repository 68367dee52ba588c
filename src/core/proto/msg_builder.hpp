// The frame builder: wraps a payload into a frame of the builder's device type.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "proto/msg_type.hpp"

namespace dvr::proto {

inline constexpr std::string_view kMsgBuilderTarget = "do_vereva_riv::proto::msg_builder";

// Immutable after construction. Only two are ever made (KIT_FRAME_BUILDER and
// ZOREL_MSG_BUILDER); the hand's frames are laid out by the hand frame encoder, which takes
// only the prefix from its builder.
class MessageBuilder {
 public:
  // Derives the configuration of `type` and logs it at debug level.
  explicit MessageBuilder(MsgType type);

  // Prefix, little-endian 16-bit payload length, then (version 2) source 0x01 (the
  // application), `destination` and the reserved byte, the payload and the little-endian
  // CRC-16/MODBUS of everything before it. Payloads stay below 65536 bytes by contract.
  std::vector<uint8_t> build_frame(std::span<const uint8_t> payload, uint8_t destination) const;

  const std::vector<uint8_t>& header_prefix() const { return header_prefix_; }
  MsgType builder_type() const { return builder_type_; }
  uint8_t header_version() const { return header_version_; }
  uint8_t reserved() const { return reserved_; }

 private:
  std::vector<uint8_t> header_prefix_;
  MsgType builder_type_;
  uint8_t header_version_;
  uint8_t reserved_ = 0;
};

// The process-wide builders, created on first use (thread-safe) and never changed or freed.
const MessageBuilder& KIT_FRAME_BUILDER();
const MessageBuilder& ZOREL_MSG_BUILDER();

}  // namespace dvr::proto
