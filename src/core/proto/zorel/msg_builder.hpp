// The hand's frame encoder: hand requests framed as version-0 frames for the motor board.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "proto_gen/zorel_proto.hpp"

namespace dvr::proto::zorel {

inline constexpr std::string_view kZorelMsgBuilderTarget =
    "do_vereva_riv::proto::zorel::msg_builder::zorel_msg_builder";

// Destination byte of a request: a motor board addressed by its bus id (10 and above), else
// the motor board's module number 2.
constexpr uint8_t app_to_mtr_destination(uint8_t slave_id) { return slave_id >= 10 ? slave_id : 2; }

// Frames an encoded UAppToMtr payload: HtWK, destination, source 0x03 (the application),
// big-endian 16-bit payload length, payload, zero pad to a whole number of 32-bit words, then
// the big-endian word-wise CRC-32 of everything before it.
std::vector<uint8_t> frame_app_to_mtr(std::span<const uint8_t> payload, uint8_t slave_id);

// Encodes a hand request and frames it for `slave_id`. With debug records enabled it logs
// "encode_app_to_mtr: <json>" first (an empty text if the message cannot be rendered).
std::vector<uint8_t> encode_app_to_mtr(const zorel_proto::UAppToMtr& message, uint8_t slave_id);

// The request that asks a hand to enter its update mode:
// UAppToMtr { ota_operation_request: OtaOpReq { cmd_code: OtacmdEnterOta } } for slave 3.
std::vector<uint8_t> encode_app_to_mtr_preset();

}  // namespace dvr::proto::zorel
