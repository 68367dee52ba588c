// Kit command encoders: one protocol message in one frame for the kit, and the process-wide
// message-id counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "proto_gen/ulo_proto.hpp"

namespace dvr::ulo {

inline constexpr const char* kMsgBuilderTarget = "do_vereva_riv::proto::ulo::msg_builder::ulo_msg_builder";

// Kit module numbers in frame headers.
inline constexpr uint8_t kModuleApp = 1;
inline constexpr uint8_t kModuleDongle = 2;
inline constexpr uint8_t kModuleDevice = 3;

// The process-wide message-id counter shared by every kit device: starts at 1 and wraps
// from 4294967295 to 0.
std::atomic<uint32_t>& KIT_MSG_ID();
// Takes the next id in one atomic step.
uint32_t next_kit_msg_id();

// Each returns the message's own msg_id and the complete frame; none fails. With info
// logging on, the message is logged as JSON first.
std::pair<uint32_t, std::vector<uint8_t>> encode_app_to_dongle(ulo_proto::AppDongle msg);
std::pair<uint32_t, std::vector<uint8_t>> encode_app_to_sensor(ulo_proto::AppSensor msg);
std::pair<uint32_t, std::vector<uint8_t>> encode_app_to_mcu(ulo_proto::AppToControlBox msg);

// The one configuration a device command may carry.
using DeviceConfig = std::variant<std::monostate, ulo_proto::FlexConfig, ulo_proto::AfeConfig, ulo_proto::ImuConfig>;

// The frame of a dongle command: a fresh id and `type`.
std::vector<uint8_t> dongle_command_frame(ulo_proto::DongleMsgType type);
// The frame of a device command: a fresh id, `cmd` and `config`, in the message family the
// control-box switch selects at this moment.
std::vector<uint8_t> device_command_frame(ulo_proto::SensorCmd cmd, DeviceConfig config = {});

}  // namespace dvr::ulo
