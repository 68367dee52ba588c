// The core side of the Bluetooth LE callback registry: one slot per event holding a
// handler that takes the event's native values and knows nothing of Python.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ble/c_utils.hpp"
#include "ble/enums.hpp"
#include "ble/records.hpp"
#include "utils/own_thread.hpp"
#include "utils/per_process.hpp"

namespace dvr::ble {

template <class... Args>
using BleEventHandler = std::function<void(Args...)>;

// An optional handler behind two locks. `handler_mutex_` only guards swapping or copying the
// handler, so installing never waits for a delivery in progress (a setter may run on the
// asyncio loop's thread, and a handler may wait for that loop). `delivery_mutex_` is held
// around each call and serialises the deliveries of one event; it is recursive and the handler
// is shared, so a handler may replace its own slot's handler mid-call.
//
// Across a fork: `handler_mutex_` is held for a pointer copy or swap and nothing else, so fork
// holds it (a ForkSafeMutex) and a child keeps the installed handler. `delivery_mutex_` is held
// while the handler waits for the interpreter lock, which the forking thread holds: fork must
// not wait for it, so each process has its own (a child's deliveries never wait for a call
// that ran in its parent).
template <class... Args>
class BleCallbackSlot {
 public:
  void install(BleEventHandler<Args...> handler) {
    auto next = std::make_shared<BleEventHandler<Args...>>(std::move(handler));
    std::lock_guard lock(handler_mutex_);
    handler_.swap(next);
  }
  void clear() {
    std::shared_ptr<BleEventHandler<Args...>> old;
    std::lock_guard lock(handler_mutex_);
    handler_.swap(old);
  }
  bool is_set() {
    std::lock_guard lock(handler_mutex_);
    return static_cast<bool>(handler_);
  }
  // Calls the handler with the values made by `make` (only when a handler is set); answers
  // whether one was set.
  template <class Make>
  bool deliver(Make&& make) {
    // The handler, and the wait for another thread's handler (it may never return), are code
    // the library does not control.
    ForeignCall handler_call;
    check_may_wait_unlocked("a Bluetooth LE delivery lock");
    std::lock_guard delivery(delivery_mutex_.get());
    std::shared_ptr<BleEventHandler<Args...>> handler;
    {
      std::lock_guard lock(handler_mutex_);
      handler = handler_;  // stays alive even if the call replaces the slot's handler
    }
    if (!handler) return false;
    std::apply(*handler, make());
    return true;
  }

 private:
  PerProcess<std::recursive_mutex> delivery_mutex_;
  std::shared_ptr<BleEventHandler<Args...>> handler_;
  ForkSafeMutex handler_mutex_;  // after the handler it guards
};

using AdapterStateSlot = BleCallbackSlot<uint8_t>;
using ScanResultSlot = BleCallbackSlot<ScanResult>;
using ConnectionStateSlot = BleCallbackSlot<std::string, uint8_t>;
using ReceivedDataSlot = BleCallbackSlot<std::string, std::vector<uint8_t>>;
using BatteryLevelSlot = BleCallbackSlot<std::string, uint8_t>;
using DeviceInfoSlot = BleCallbackSlot<std::string, BLEDeviceInfo>;

// The seven process-wide core slots, created on first use and never destroyed.
AdapterStateSlot& adapter_state_slot();
ScanResultSlot& device_discovered_slot();
ScanResultSlot& scan_result_slot();
ConnectionStateSlot& connection_state_slot();
ReceivedDataSlot& received_data_slot();
BatteryLevelSlot& battery_level_slot();
DeviceInfoSlot& device_info_slot();

void run_adapter_state_callback(CentralAdapterState state);
void run_device_discovered_callback(ScanResult result);
void run_scan_result_callback(ScanResult result);
void run_connection_state_callback(const Uuid& peripheral, ConnectionState state);
void run_received_data_callback(const Uuid& peripheral, std::vector<uint8_t> data);
void run_battery_level_callback(const Uuid& peripheral, uint8_t level);
void run_device_info_callback(const Uuid& peripheral, BLEDeviceInfo info);

bool is_device_discovered_callback_set();
bool is_scan_result_callback_set();
bool is_device_info_callback_set();
// Empties the scan-result core slot, then the device-discovered one.
void remove_scan_callbacks();

}  // namespace dvr::ble
