// The payload decode step of the frame parser: picks the message type of a hand or kit frame
// from its module numbers and decodes the payload.
//
// Entry point for the frame parser: decode_payload(type, source, destination, payload).
//   - MsgType::Ulo   -> decode_ulo_message, result wrapped as DeviceMessage::Ulo
//   - MsgType::Zorel -> decode_zorel_message, result wrapped as DeviceMessage::Zorel
//   - any other type -> ParserError UnknownProtoType(type)
// A payload that fails to decode is logged at error level (target do_vereva_riv::proto::enums)
// with its bytes and returned as ParserError DecodingError. The payload is only read.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "proto/device_message.hpp"
#include "proto/msg_type.hpp"
#include "proto/parser_error.hpp"

namespace dvr::proto {

// The process-wide control-box flag: on, frames between the application and a kit device
// carry the control-box messages instead of the sensor messages. Off until set.
inline std::atomic<bool> USE_CONTROL_BOX{false};
inline bool use_control_box() { return USE_CONTROL_BOX.load(std::memory_order_acquire); }
inline void set_use_control_box(bool on) { USE_CONTROL_BOX.store(on, std::memory_order_release); }

// Kit modules: 1 application, 2 dongle, 3 device (sensor or control box).
std::expected<UloMessage, ParserError> decode_ulo_message(uint8_t source, uint8_t destination,
                                                          std::span<const uint8_t> payload);

// Hand modules: 1 main board, 2 motor board, 3 application; a source of 10 to 253 is a motor
// board by its bus id.
std::expected<ZorelMessage, ParserError> decode_zorel_message(uint8_t source, uint8_t destination,
                                                              std::span<const uint8_t> payload);

// The text of the error record for a payload that failed to decode as `desc`:
// "Decoding error for type do_vereva_riv::generated::ulo_proto::SensorApp: [8, 1, 18]".
std::string decoding_error_log_text(const messages::MessageDesc& desc, std::span<const uint8_t> payload);

std::expected<DeviceMessage, ParserError> decode_payload(MsgType type, uint8_t source, uint8_t destination,
                                                         std::span<const uint8_t> payload);

}  // namespace dvr::proto
