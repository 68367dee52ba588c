// The hand configuration record behind its blocking lock, created on first use.
#include "zorel/config.hpp"

#include <mutex>

#include "utils/log.hpp"

namespace dvr::zorel {
namespace {

struct HandSdkConfig {
  std::mutex mutex;
  ZorelFirmwareType fw_type = ZorelFirmwareType::V1Touch;
};

// Function-local static: one initialisation, concurrent first users wait for it.
HandSdkConfig& config() {
  static HandSdkConfig* cfg = new HandSdkConfig();  // lives until the process ends
  return *cfg;
}

}  // namespace

void init_config(ZorelFirmwareType fw_type) {
  {
    std::lock_guard lock(config().mutex);
    config().fw_type = fw_type;
  }
  DVR_INFO(kApiTarget, "ZorelSDK initialized, fw_type: {}", enum_name(configured_fw_type()));
}

ZorelFirmwareType configured_fw_type() {
  std::lock_guard lock(config().mutex);
  return config().fw_type;
}

bool is_modbus() { return configured_fw_type() != ZorelFirmwareType::RS485Protobuf; }

bool is_modbus_v1() {
  const auto t = configured_fw_type();
  return t == ZorelFirmwareType::V1Standard || t == ZorelFirmwareType::V1Touch;
}

bool is_modbus_v2() { return configured_fw_type() == ZorelFirmwareType::V2Standard; }

bool is_touch_firmware() { return configured_fw_type() == ZorelFirmwareType::V1Touch; }

void assert_is_modbus() {
  if (!is_modbus()) panic("assertion failed: Self::is_modbus()");
}

void assert_is_modbus_v1() {
  if (!is_modbus_v1()) panic("assertion failed: Self::is_modbus_v1()");
}

void assert_is_modbus_v2() {
  if (!is_modbus_v2()) panic("assertion failed: Self::is_modbus_v2()");
}

}  // namespace dvr::zorel
