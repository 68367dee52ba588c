// The process-wide firmware-type configuration: default, predicates and asserting checks.
#include <gtest/gtest.h>

#include "support/log_messages.hpp"
#include "zorel/config.hpp"

namespace dvr::zorel {
namespace {

// Walks the process-wide firmware type from its default through three settings and checks after
// each what the predicates or the asserting checks answer. A setting stays in force until the next
// init_config, and the log comparison at the end relies on all three calls having run in this
// order. This helper turns a check into text: the panic's message, or an empty string when the
// check returns normally.
std::string panic_text(void (*check)()) {
  try {
    check();
  } catch (const Panic& p) {
    return p.what();
  }
  return "";
}

// One test owns the process-wide record: its steps depend on their order.
TEST(HandConfigTest, DefaultThenEachFirmwareType) {
  testing::LogCapture logs;
  DVR_REQUIRE_LOG_CAPTURE(logs);
  EXPECT_EQ(configured_fw_type(), ZorelFirmwareType::V1Touch);
  EXPECT_TRUE(is_modbus());
  EXPECT_TRUE(is_modbus_v1());
  EXPECT_TRUE(is_touch_firmware());
  EXPECT_FALSE(is_modbus_v2());

  // Neither register map applies to this type, so all three asserting checks panic.
  init_config(ZorelFirmwareType::RS485Protobuf);
  EXPECT_EQ(panic_text(assert_is_modbus), "assertion failed: Self::is_modbus()");
  EXPECT_EQ(panic_text(assert_is_modbus_v1), "assertion failed: Self::is_modbus_v1()");
  EXPECT_EQ(panic_text(assert_is_modbus_v2), "assertion failed: Self::is_modbus_v2()");

  init_config(ZorelFirmwareType::V1Standard);
  EXPECT_TRUE(is_modbus_v1());
  EXPECT_FALSE(is_touch_firmware());
  EXPECT_EQ(panic_text(assert_is_modbus), "");

  init_config(ZorelFirmwareType::V2Standard);
  EXPECT_TRUE(is_modbus());
  EXPECT_TRUE(is_modbus_v2());
  EXPECT_FALSE(is_modbus_v1());
  EXPECT_FALSE(is_touch_firmware());
  EXPECT_EQ(panic_text(assert_is_modbus_v2), "");

  // Three records, not four: the default in force at the start logs nothing.
  EXPECT_EQ(testing::messages(logs, "do_vereva_riv::zorel::api", log::Level::Info),
            (std::vector<std::string>{"ZorelSDK initialized, fw_type: RS485Protobuf",
                                      "ZorelSDK initialized, fw_type: V1Standard",
                                      "ZorelSDK initialized, fw_type: V2Standard"}));
}

}  // namespace
}  // namespace dvr::zorel
