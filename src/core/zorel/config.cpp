// The hand configuration: the firmware type, set at any time and read by every hand operation.
#include "zorel/config.hpp"

#include <atomic>

#include "utils/log.hpp"

namespace dvr::zorel {
namespace {

// One atomic word rather than a value behind a mutex: hand operations read it on worker
// threads, and a process forked while one of them held such a mutex would find it held for
// good. A child keeps the type its parent set.
constinit std::atomic<ZorelFirmwareType> fw_type{ZorelFirmwareType::V1Touch};

}  // namespace

void init_config(ZorelFirmwareType type) {
  fw_type.store(type, std::memory_order_release);
  DVR_INFO(kApiTarget, "ZorelSDK initialized, fw_type: {}", enum_name(configured_fw_type()));
}

ZorelFirmwareType configured_fw_type() { return fw_type.load(std::memory_order_acquire); }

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
