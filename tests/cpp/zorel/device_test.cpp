// The update record's reporting and the firmware information of OTA images.
#include "zorel/device.hpp"

#include <array>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "zorel/device_ota.hpp"

namespace dvr::zorel {
namespace {

TEST(DfuRecord, StateIsReportedOnlyOnChangeAndSharedByCopies) {
  std::vector<DfuState> states;
  std::vector<float> progress;
  DfuRecord slaves;
  DfuRecord record = slaves;  // an update's record: the slave's state cell is shared
  record.state_callback = std::make_shared<DfuCallback<DfuState>>([&](DfuState s) { states.push_back(s); });
  record.progress_callback = std::make_shared<DfuCallback<float>>([&](float p) { progress.push_back(p); });
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await set_dfu_state(record, DfuState::Starting);
    co_await set_dfu_state(record, DfuState::Starting);
    co_await set_dfu_state(record, DfuState::Transfer);
    co_await trigger_dfu_progress(record, 0.5f);
    co_await trigger_dfu_progress(record, 0.5f);
    co_await set_dfu_state(record, DfuState::Aborted);
  }, asio::detached);
  io.run();
  EXPECT_EQ(states, (std::vector<DfuState>{DfuState::Starting, DfuState::Transfer, DfuState::Aborted}));
  EXPECT_EQ(progress, (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(slaves.current_state(), DfuState::Aborted);
}

TEST(FirmwareInfo, ReadFromTheLastTwentyBytes) {
  std::array<uint8_t, 20> t{};
  t[2] = 0x03;
  t[3] = 0xE8;
  t[10] = 0x01;
  t[11] = 0x02;
  t[18] = 0xAB;
  t[19] = 0xCD;
  EXPECT_EQ(parse_firmware_info(t), (FirmwareInfo{0x0102, 1000, 0x0000ABCD}));
  // t16 and t17 are the upper half of both the size and the CRC.
  t[17] = 0x01;
  EXPECT_EQ(parse_firmware_info(t), (FirmwareInfo{0x0102, 66536, 0x0001ABCD}));
}

}  // namespace
}  // namespace dvr::zorel
