// The core callback slots: delivery only with a handler, scan slot removal, a handler that
// replaces its own slot's handler while it runs, and deliveries as foreign calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "ble/core.hpp"

namespace dvr::ble {

TEST(BleCoreSlotTest, DeliversOnlyToAnInstalledHandler) {
  BleCallbackSlot<std::string, uint8_t> slot;
  std::vector<std::pair<std::string, uint8_t>> seen;
  EXPECT_FALSE(slot.deliver([] { return std::tuple{std::string("x"), uint8_t{1}}; }));
  slot.install([&](std::string id, uint8_t v) { seen.emplace_back(id, v); });
  EXPECT_TRUE(slot.is_set());
  EXPECT_TRUE(slot.deliver([] { return std::tuple{std::string("a"), uint8_t{200}}; }));
  slot.clear();
  EXPECT_FALSE(slot.is_set());
  EXPECT_FALSE(slot.deliver([] { return std::tuple{std::string("b"), uint8_t{1}}; }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<std::string, uint8_t>{"a", 200}));
}

TEST(BleCoreSlotTest, HandlerMayReplaceItselfDuringDelivery) {
  BleCallbackSlot<int> slot;
  std::vector<std::string> calls;
  slot.install([&](int v) {
    calls.push_back("first " + std::to_string(v));
    // Same thread, slot locked: must neither deadlock nor destroy the running handler.
    slot.install([&](int w) { calls.push_back("second " + std::to_string(w)); });
    calls.push_back("first still running");
  });
  slot.deliver([] { return std::tuple{1}; });
  slot.deliver([] { return std::tuple{2}; });
  EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "first still running", "second 2"}));
}

// A delivery runs the application's handler, which may never return: a thread of ours inside
// one, or waiting for another thread's delivery to end, is in a foreign call (the exit hook
// leaves it behind after a bounded wait, and a runtime relieves it).
TEST(BleCoreSlotTest, ADeliveryAndTheWaitForAnotherAreForeignCalls) {
  auto slot = std::make_shared<BleCallbackSlot<int>>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::promise<void>>();
  slot->install([release, entered](int v) {
    if (v != 1) return;
    entered->set_value();
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  OwnThread inside([slot] { slot->deliver([] { return std::tuple{1}; }); });
  entered->get_future().wait();
  OwnThread waiting([slot] { slot->deliver([] { return std::tuple{2}; }); });
  const auto deadline = OwnThread::Clock::now() + std::chrono::milliseconds(50);
  for (OwnThread* t : {&inside, &waiting}) {
    EXPECT_FALSE(t->join_until(deadline));  // left behind: detached
    EXPECT_FALSE(t->joinable());
  }
  release->store(true);  // both end on their own; they hold only what they share
}

TEST(BleCoreSlotTest, RemoveScanCallbacksEmptiesOnlyTheScanSlots) {
  scan_result_slot().install([](ScanResult) {});
  device_discovered_slot().install([](ScanResult) {});
  device_info_slot().install([](std::string, BLEDeviceInfo) {});
  remove_scan_callbacks();
  EXPECT_FALSE(is_scan_result_callback_set());
  EXPECT_FALSE(is_device_discovered_callback_set());
  EXPECT_TRUE(is_device_info_callback_set());
  device_info_slot().clear();
}

TEST(BleCoreSlotTest, ConnectionStateCarriesLowerCaseIdText) {
  std::vector<std::pair<std::string, uint8_t>> seen;
  connection_state_slot().install([&](std::string id, uint8_t s) { seen.emplace_back(id, s); });
  run_connection_state_callback(*parse_uuid("0D740001-D26F-4DBB-95E8-A4F5C55C57A9"), ConnectionState::Disconnected);
  connection_state_slot().clear();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "0d740001-d26f-4dbb-95e8-a4f5c55c57a9");
  EXPECT_EQ(seen[0].second, 3);
}

}  // namespace dvr::ble
