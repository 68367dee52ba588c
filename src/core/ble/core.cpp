// The core slots of the Bluetooth LE callback registry and the operations that fire them.
#include "ble/core.hpp"

#include "utils/log.hpp"

namespace dvr::ble {

namespace {
// Hands Bluetooth events to the installed handlers through process-wide slots, one per kind of
// event. Each run function passes its slot a lambda that builds the handler's arguments, with
// peripheral ids as text and states as numbers; the slot calls it only when a handler is set. The
// handler runs on the calling thread, before the run function returns.
constexpr const char* kTarget = "do_vereva_riv::ble::core";
}

// Made when the library loads, never destroyed: listeners on the SDK runtime may deliver
// until the process ends.
AdapterStateSlot* const adapter_state_slot_made = new AdapterStateSlot();
// The pointer is filled during static initialisation, so the accessors must not be called before
// this file's initialisers have run.
AdapterStateSlot& adapter_state_slot() { return *adapter_state_slot_made; }
ScanResultSlot* const device_discovered_slot_made = new ScanResultSlot();
ScanResultSlot& device_discovered_slot() { return *device_discovered_slot_made; }
ScanResultSlot* const scan_result_slot_made = new ScanResultSlot();
ScanResultSlot& scan_result_slot() { return *scan_result_slot_made; }
ConnectionStateSlot* const connection_state_slot_made = new ConnectionStateSlot();
ConnectionStateSlot& connection_state_slot() { return *connection_state_slot_made; }
ReceivedDataSlot* const received_data_slot_made = new ReceivedDataSlot();
ReceivedDataSlot& received_data_slot() { return *received_data_slot_made; }
BatteryLevelSlot* const battery_level_slot_made = new BatteryLevelSlot();
BatteryLevelSlot& battery_level_slot() { return *battery_level_slot_made; }
DeviceInfoSlot* const device_info_slot_made = new DeviceInfoSlot();
DeviceInfoSlot& device_info_slot() { return *device_info_slot_made; }

void run_adapter_state_callback(CentralAdapterState state) {
  DVR_INFO(kTarget, "run_adapter_state_callback: {}", enum_name(state));
  // `deliver` answers false when no handler is set. Only this event logs that; the others are
  // dropped silently.
  if (!adapter_state_slot().deliver([&] { return std::tuple{static_cast<uint8_t>(state)}; }))
    DVR_ERROR(kTarget, "Adapter state callback is not set");
}

void run_device_discovered_callback(ScanResult result) {
  // Moving out of `result` is sound because `deliver` calls the lambda at most once.
  device_discovered_slot().deliver([&] { return std::tuple{std::move(result)}; });
}

void run_scan_result_callback(ScanResult result) {
  scan_result_slot().deliver([&] { return std::tuple{std::move(result)}; });
}

// Blocks while another thread is delivering a connection state, so the handler sees one state at a
// time.
void run_connection_state_callback(const Uuid& peripheral, ConnectionState state) {
  DVR_DEBUG(kTarget, "run_connection_state_callback: {}, {}", uuid_text(peripheral), enum_name(state));
  connection_state_slot().deliver([&] { return std::tuple{uuid_text(peripheral), static_cast<uint8_t>(state)}; });
}

void run_received_data_callback(const Uuid& peripheral, std::vector<uint8_t> data) {
  received_data_slot().deliver([&] { return std::tuple{uuid_text(peripheral), std::move(data)}; });
}

void run_battery_level_callback(const Uuid& peripheral, uint8_t level) {
  battery_level_slot().deliver([&] { return std::tuple{uuid_text(peripheral), level}; });
}

void run_device_info_callback(const Uuid& peripheral, BLEDeviceInfo info) {
  device_info_slot().deliver([&] { return std::tuple{uuid_text(peripheral), std::move(info)}; });
}

// A snapshot that lets callers skip preparing a result. The handler may be cleared right after,
// which is harmless because `deliver` looks again.
bool is_device_discovered_callback_set() { return device_discovered_slot().is_set(); }
bool is_scan_result_callback_set() { return scan_result_slot().is_set(); }
bool is_device_info_callback_set() { return device_info_slot().is_set(); }

// Does not wait for a delivery in progress: a handler already picked up by `deliver` can still run
// after this returns.
void remove_scan_callbacks() {
  scan_result_slot().clear();
  device_discovered_slot().clear();
}

}  // namespace dvr::ble
