// Version-0 framing of hand requests.
#include "proto/zorel/msg_builder.hpp"

#include "messages/encode.hpp"
#include "messages/json.hpp"
#include "proto/msg_builder.hpp"
#include "utils/crc.hpp"
#include "utils/log.hpp"

namespace dvr::proto::zorel {
std::vector<uint8_t> frame_app_to_mtr(std::span<const uint8_t> payload, uint8_t slave_id) {
  const auto& prefix = ZOREL_MSG_BUILDER().header_prefix();
  const std::size_t n = payload.size();
  // The outer modulo turns a remainder of zero into no pad: 5 bytes get 3 zeros, 8 bytes get (4 -
  // 0) % 4 = 0.
  const std::size_t pad = (4 - n % 4) % 4;
  std::vector<uint8_t> frame;
  frame.reserve(prefix.size() + 4 + n + pad + 4);
  frame.assign(prefix.begin(), prefix.end());
  frame.push_back(app_to_mtr_destination(slave_id));
  frame.push_back(0x03);  // source: the application
  // The length is that of the payload without its pad, so the zeros can be told apart from the
  // message.
  frame.push_back(static_cast<uint8_t>((n >> 8) & 0xFF));
  frame.push_back(static_cast<uint8_t>(n & 0xFF));
  frame.insert(frame.end(), payload.begin(), payload.end());
  frame.insert(frame.end(), pad, 0x00);
  // Taken once header, payload and pad are in place, since it covers them all.
  const uint32_t crc = utils::crc32_words(frame);
  // The shift is signed so that the loop can end at -8.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(crc >> shift));
  return frame;
}

std::vector<uint8_t> encode_app_to_mtr(const zorel_proto::UAppToMtr& message, uint8_t slave_id) {
  // The level is tested first so that the message is not rendered to JSON for nothing.
  if (log::enabled(log::Level::Debug)) {
    auto json = messages::to_json(message);
    DVR_DEBUG(kZorelMsgBuilderTarget, "encode_app_to_mtr: {}", json ? *json : std::string());
  }
  return frame_app_to_mtr(messages::encode(message), slave_id);
}

std::vector<uint8_t> encode_app_to_mtr_preset() {
  zorel_proto::UAppToMtr request;
  request.ota_operation_request.emplace();
  request.ota_operation_request->cmd_code = static_cast<int32_t>(zorel_proto::OtaCmd::OtacmdEnterOta);
  // Slave 3 is below 10, so the destination byte becomes 2.
  return encode_app_to_mtr(request, 3);
}

}  // namespace dvr::proto::zorel
