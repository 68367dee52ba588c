// The process-wide hand configuration: which firmware the hands run, and its checks.
#pragma once

#include "zorel/enums.hpp"

namespace dvr::zorel {

inline constexpr const char* kApiTarget = "do_vereva_riv::zorel::api";

// Stores the firmware type (the only writer) and logs "ZorelSDK initialized, fw_type: ...".
void init_config(ZorelFirmwareType fw_type);
// The configured type: V1Touch until init_config is first called.
ZorelFirmwareType configured_fw_type();

// Each predicate reads the configuration anew.
bool is_modbus();          // any register firmware
bool is_modbus_v1();       // V1Standard or V1Touch
bool is_modbus_v2();       // V2Standard
bool is_touch_firmware();  // V1Touch

// The asserting forms: a failed check is a broken invariant (Panic).
void assert_is_modbus();     // "assertion failed: Self::is_modbus()"
void assert_is_modbus_v1();  // "assertion failed: Self::is_modbus_v1()"
void assert_is_modbus_v2();  // "assertion failed: Self::is_modbus_v2()"

}  // namespace dvr::zorel
