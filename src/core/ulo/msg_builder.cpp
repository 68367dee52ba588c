// Kit command encoders and the message-id counter.
#include "ulo/msg_builder.hpp"

#include <string>

#include "messages/encode.hpp"
#include "messages/json.hpp"
#include "proto/enums.hpp"
#include "proto/msg_builder.hpp"
#include "utils/log.hpp"

namespace dvr::ulo {
namespace {

// Logs the message as JSON (an empty text when it cannot be written), then frames its wire
// form for `destination`.
template <class M>
std::pair<uint32_t, std::vector<uint8_t>> encode_framed(const M& msg, uint8_t destination, const char* prefix) {
  // The check spares the JSON conversion when info records are off, since the text is built before
  // the log macro sees it.
  if (log::enabled(log::Level::Info)) {
    auto json = messages::to_json(msg);
    DVR_INFO(kMsgBuilderTarget, "{}{}", prefix, json ? *json : std::string());
  }
  std::vector<uint8_t> payload = messages::encode(msg);
  // The id is read back from the message just encoded, so the number returned is the one inside
  // the payload.
  return {msg.msg_id, proto::KIT_FRAME_BUILDER().build_frame(payload, destination)};
}

// Serves both message families because they share these field names. Each call uses up one id, and
// the visit moves the configuration into the one field of its own type.
template <class M>
M device_message(ulo_proto::SensorCmd cmd, DeviceConfig config) {
  M msg;
  msg.msg_id = next_kit_msg_id();
  msg.msg_cmd = static_cast<int32_t>(cmd);
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        // The choice must be made at compile time: the lambda is compiled once per alternative,
        // and a plain if would also have to compile the assignments of the other types. The empty
        // alternative matches no branch, so a command without configuration leaves all three
        // fields as they were constructed.
        if constexpr (std::is_same_v<C, ulo_proto::FlexConfig>) msg.flex_config = std::move(c);
        else if constexpr (std::is_same_v<C, ulo_proto::AfeConfig>) msg.afe_config = std::move(c);
        else if constexpr (std::is_same_v<C, ulo_proto::ImuConfig>) msg.imu_config = std::move(c);
      },
      config);
  return msg;
}

}  // namespace

std::atomic<uint32_t>& KIT_MSG_ID() {
  static std::atomic<uint32_t> counter{1};
  return counter;
}

// The value before the increment is returned: the first call gives 1 and leaves 2, so concurrent
// callers get different ids until the counter wraps.
uint32_t next_kit_msg_id() { return KIT_MSG_ID().fetch_add(1, std::memory_order_acq_rel); }

std::pair<uint32_t, std::vector<uint8_t>> encode_app_to_dongle(ulo_proto::AppDongle msg) {
  return encode_framed(msg, kModuleDongle, "encode_app_to_dongle, msg: ");
}

std::pair<uint32_t, std::vector<uint8_t>> encode_app_to_sensor(ulo_proto::AppSensor msg) {
  return encode_framed(msg, kModuleDevice, "encode_app_to_sensor, ");
}

// Goes to the same module number as a sensor message; only the message type differs.
std::pair<uint32_t, std::vector<uint8_t>> encode_app_to_mcu(ulo_proto::AppToControlBox msg) {
  return encode_framed(msg, kModuleDevice, "encode_app_to_mcu, msg: ");
}

std::vector<uint8_t> dongle_command_frame(ulo_proto::DongleMsgType type) {
  ulo_proto::AppDongle msg;
  msg.msg_id = next_kit_msg_id();
  msg.msg_type = static_cast<int32_t>(type);
  // The id is dropped here, so a caller that must know it has to use the encoder directly.
  return encode_app_to_dongle(std::move(msg)).second;
}

std::vector<uint8_t> device_command_frame(ulo_proto::SensorCmd cmd, DeviceConfig config) {
  // Read once per command, so the message family and the decoder's choice agree.
  if (proto::use_control_box())
    return encode_app_to_mcu(device_message<ulo_proto::AppToControlBox>(cmd, std::move(config))).second;
  // Only one of the two returns runs, so the configuration is moved once.
  return encode_app_to_sensor(device_message<ulo_proto::AppSensor>(cmd, std::move(config))).second;
}

}  // namespace dvr::ulo
