// The central's operations over the BlueZ library layer.
#include "ble/lib.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <mutex>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "ble/core.hpp"
#include "messages/text_format.hpp"
#include "utils/byte_list.hpp"
#include "utils/log.hpp"
#include "utils/per_process.hpp"
#include "utils/run_on.hpp"

namespace dvr::ble {

namespace {

constexpr const char* kTarget = "do_vereva_riv::ble::lib";

struct AdapterCell {
  std::mutex mutex;
  std::optional<Adapter> adapter;
};

// Process-wide; a forked child starts without an adapter (its parent's listens on a bus and a
// runtime that the child does not have) and initialises its own.
PerProcess<AdapterCell>* const adapter_cells = new PerProcess<AdapterCell>();

AdapterCell& adapter_cell() { return adapter_cells->get(); }

// The scan the program asked for: SCAN_RUNNING and, beside it, the scan's service filter.
// BlueZ merges the filters of all its clients and signals every device to every listener,
// so the deliveries apply the filter themselves. The listener reads the flag without the
// lock (its cheap test); the lock keeps a start's test-and-set and its filter together.
struct ScanState {
  std::atomic<bool> running{false};
  std::mutex mutex;
  std::vector<Uuid> filter;
};

PerProcess<ScanState>* const scan_states = new PerProcess<ScanState>();

ScanState& scan_state() { return scan_states->get(); }

// Marks a scan with `filter` as running; false when one runs already.
bool scan_begin(const std::vector<Uuid>& filter) {
  ScanState& s = scan_state();
  std::lock_guard lock(s.mutex);
  if (s.running.load(std::memory_order_acquire)) return false;
  s.filter = filter;
  s.running.store(true, std::memory_order_release);
  return true;
}

void scan_end() {
  ScanState& s = scan_state();
  std::lock_guard lock(s.mutex);
  s.running.store(false, std::memory_order_release);
  s.filter.clear();
}

// Whether a device advertising `services` is one the scan asked for: an empty filter takes
// every device, otherwise one of the filter's services must be among them.
bool scan_wants(const std::vector<Uuid>& services) {
  ScanState& s = scan_state();
  std::lock_guard lock(s.mutex);
  if (s.filter.empty()) return true;
  return std::any_of(s.filter.begin(), s.filter.end(),
                     [&](const Uuid& u) { return std::find(services.begin(), services.end(), u) != services.end(); });
}

std::string debug_str(std::string_view s) {
  std::string out;
  messages::append_debug_string(out, s);
  return out;
}

std::string debug_opt(const std::optional<std::string>& s) {
  return s ? "Some(" + debug_str(*s) + ")" : std::string("None");
}

std::string debug_map(const ManufacturerData& data) {
  std::string out = "{";
  for (const auto& [company, bytes] : data) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", company, utils::dec_list(bytes));
  }
  return out + "}";
}

std::string debug_map(const std::map<Uuid, std::vector<uint8_t>>& data) {
  std::string out = "{";
  for (const auto& [uuid, bytes] : data) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", uuid_text(uuid), utils::dec_list(bytes));
  }
  return out + "}";
}

std::string debug_characteristic(const Characteristic& c) {
  return fmt::format("Characteristic {{ uuid: {}, service_uuid: {}, properties: {:#04x}, descriptors: {{}} }}",
                     uuid_text(c.uuid), uuid_text(c.service_uuid), c.properties);
}

std::string debug_info(const BLEDeviceInfo& i) {
  return fmt::format("BLEDeviceInfo {{ manufacturer: {}, model: {}, serial: {}, hardware: {}, firmware: {} }}",
                     debug_str(i.manufacturer), debug_str(i.model), debug_str(i.serial), debug_str(i.hardware),
                     debug_str(i.firmware));
}

// Runs `task` on the bus executor and resumes the caller on its own executor when done; a
// cancelled job cancels the task there, where its waits for BlueZ live.
template <class T>
asio::awaitable<T> on_bus(asio::awaitable<T> task) {
  return utils::run_on(bus_executor(), std::move(task));
}

const std::vector<Uuid>* const data_service_list = new std::vector<Uuid>{
    *parse_uuid("0d740001-d26f-4dbb-95e8-a4f5c55c57a9"),
    *parse_uuid("4de50001-a20c-ae01-bf63-0242ac130002"),
    *parse_uuid("4de50001-a20c-ae0c-bf63-0242ac130002"),
    *parse_uuid("4de5a20c-0001-ae0b-bf63-0242ac130002"),
};

const std::vector<Uuid>& data_services() { return *data_service_list; }

bool in_data_service(const Characteristic& c) {
  const auto& s = data_services();
  return std::find(s.begin(), s.end(), c.service_uuid) != s.end();
}

const Uuid kBatteryLevel = uuid_from_short(0x2A19);

// --- the central event listener ------------------------------------------------------

// Answers whether the scan's filter dropped the device.
asio::awaitable<bool> deliver_device_discovered(Adapter adapter, Uuid id) {
  if (!is_device_discovered_callback_set() || !scan_running()) co_return false;
  auto peripheral = find_peripheral(adapter, id);
  if (!peripheral) co_return false;
  auto props = peripheral_properties(*peripheral);
  if (!props || !*props) co_return false;
  const PeripheralProperties& p = **props;
  if (!scan_wants(p.services)) co_return true;
  run_device_discovered_callback(ScanResult{uuid_text(id), p.local_name.value_or("N/A"), p.rssi.value_or(0), false, 0});
  co_return false;
}

asio::awaitable<void> deliver_scan_result(Adapter adapter, const CentralEvent& e) {
  if (!is_scan_result_callback_set() || !scan_running()) co_return;
  DVR_TRACE(kTarget, "ManufacturerDataAdvertisement: {}, {}", uuid_text(e.id), debug_map(e.manufacturer_data));
  auto peripheral = find_peripheral(adapter, e.id);
  if (!peripheral) co_return;
  auto props = peripheral_properties(*peripheral);
  if (!props || !*props) co_return;
  const PeripheralProperties& p = **props;
  if (!scan_wants(p.services)) co_return;
  auto advertises = [&](const Uuid& u) { return std::find(p.services.begin(), p.services.end(), u) != p.services.end(); };
  bool is_tsrn = advertises(tsrn_service());
  bool is_paxlum = advertises(paxlum_service());
  DVR_WARN(kTarget, "is_tsrn: {}, is_paxlum: {}", is_tsrn, is_paxlum);
  AdvertStatus status;
  if (const auto* bytes = find_manufacturer_bytes(e.manufacturer_data)) status = decode_status(*bytes, is_tsrn, is_paxlum);
  else DVR_WARN(kTarget, "No manufacturer data found.");
  std::string id_text = uuid_text(e.id);
  DVR_INFO(kTarget, "Device address: {}, name: {}, RSSI: {}, is_in_pairing_mode: {}, battery_level: {}", debug_str(id_text),
           debug_opt(p.local_name), p.rssi.value_or(0), status.is_in_pairing_mode, status.battery_level);
  run_scan_result_callback(
      ScanResult{std::move(id_text), p.local_name.value_or("N/A"), p.rssi.value_or(0), status.is_in_pairing_mode,
                 status.battery_level});
}

asio::awaitable<void> central_event_listener(Adapter adapter) {
  DVR_INFO(kTarget, "Starting central event listener...");
  DVR_INFO(kTarget, "Initializing central event listener...");
  auto events = central_events(adapter);
  if (!events) {
    DVR_WARN(kTarget, "Failed to initialize event listener: {}", events.error().full());
    co_return;
  }
  DVR_INFO(kTarget, "central.events listener started.");
  using K = CentralEvent::Kind;
  // Devices whose discovery the scan's filter dropped: their services may come with a later
  // signal (a scan response), and the first update that passes the filter is then the
  // discovery.
  std::set<Uuid> filtered;
  while (auto event = co_await (*events)->next()) {
    const CentralEvent& e = *event;
    switch (e.kind) {
      case K::DeviceDiscovered:
        DVR_TRACE(kTarget, "DeviceDiscovered: {}", uuid_text(e.id));
        if (co_await deliver_device_discovered(adapter, e.id)) filtered.insert(e.id);
        else filtered.erase(e.id);
        break;
      case K::DeviceUpdated:
        DVR_TRACE(kTarget, "DeviceUpdated: {}", uuid_text(e.id));
        if (filtered.contains(e.id) && !co_await deliver_device_discovered(adapter, e.id)) filtered.erase(e.id);
        break;
      case K::DeviceConnected:
        DVR_INFO(kTarget, "DeviceConnected: {}", uuid_text(e.id));
        break;
      case K::DeviceDisconnected:
        DVR_INFO(kTarget, "DeviceDisconnected: {}", uuid_text(e.id));
        run_connection_state_callback(e.id, ConnectionState::Disconnected);
        break;
      case K::ManufacturerDataAdvertisement:
        DVR_DEBUG(kTarget, "ManufacturerDataAdvertisement: {}, {}", uuid_text(e.id), debug_map(e.manufacturer_data));
        co_await deliver_scan_result(adapter, e);
        break;
      case K::ServiceDataAdvertisement:
        DVR_TRACE(kTarget, "ServiceDataAdvertisement: {}, {}", uuid_text(e.id), debug_map(e.service_data));
        break;
      case K::ServicesAdvertisement: {
        if (log::enabled(log::Level::Trace)) {
          std::string list;
          for (const auto& u : e.services) list += (list.empty() ? "" : ", ") + uuid_short_text(u);
          DVR_TRACE(kTarget, "ServicesAdvertisement: {}, [{}]", uuid_text(e.id), list);
        }
        break;
      }
      case K::StateUpdate:
        DVR_INFO(kTarget, "Central StateUpdate: {}", enum_name(e.state));
        run_adapter_state_callback(e.state);
        break;
    }
  }
  DVR_INFO(kTarget, "central.events stopped.");
  // The stream ends when the adapter or BlueZ itself went away, and the scan with them: the
  // next start_scan must reach the library again.
  if (auto current = central_adapter(); current && current->lib == adapter.lib && current->path == adapter.path)
    scan_end();
}

// --- the notification listener -------------------------------------------------------

asio::awaitable<void> notification_listener(Peripheral peripheral) {
  auto stream = notifications(peripheral);
  if (!stream) {
    DVR_ERROR(kTarget, "Failed to process notifications data: {}", stream.error().full());
    co_return;
  }
  auto props = peripheral_properties(peripheral);
  if (!props) {
    DVR_ERROR(kTarget, "Failed to process notifications data: {}", props.error().full());
    co_return;
  }
  std::string name = *props && (*props)->local_name ? *(*props)->local_name : std::string("N/A");
  while (auto n = co_await (*stream)->next()) {
    DVR_TRACE(kTarget, "Received uuid: {}, value: {}", uuid_text(n->uuid), utils::dec_list(n->value));
    if (n->uuid == kBatteryLevel) {
      // An empty battery value carries no level: skipped rather than read past its end.
      if (n->value.empty()) continue;
      DVR_DEBUG(kTarget, "{}, battery level: {}", name, n->value[0]);
      run_battery_level_callback(peripheral.id, n->value[0]);
    } else if (is_data_characteristic(n->uuid)) {
      DVR_TRACE(kTarget, "{}, Received data: {}", name, utils::dec_list(n->value));
      run_received_data_callback(peripheral.id, std::move(n->value));
    }
  }
}

// --- library steps run on the bus executor -------------------------------------------

asio::awaitable<std::optional<std::string>> init_on_bus() {
  auto adapters = co_await list_adapters();
  if (!adapters) {
    DVR_ERROR(kTarget, "Failed to list Bluetooth adapters: {}", adapters.error().full());
    co_return std::nullopt;
  }
  if (adapters->empty()) {
    DVR_ERROR(kTarget, "No Bluetooth adapters found.");
    co_return std::nullopt;
  }
  const Adapter& first = adapters->front();
  if (log::enabled(log::Level::Info)) {
    auto d = adapter_description(first);
    if (!d) co_return std::nullopt;
    DVR_INFO(kTarget, "Using adapter: {}", debug_str(*d));
  }
  for (size_t i = 1; i < adapters->size(); ++i) {
    if (!log::enabled(log::Level::Debug)) break;
    auto d = adapter_description((*adapters)[i]);
    if (!d) co_return std::nullopt;
    DVR_DEBUG(kTarget, "Other adapter: {}", debug_str(*d));
  }
  {
    AdapterCell& cell = adapter_cell();
    std::lock_guard lock(cell.mutex);
    cell.adapter = first;
    DVR_INFO(kTarget, "Central adapter initialized.");
    asio::co_spawn(bus_executor(), central_event_listener(first), asio::detached);
  }
  co_return first.path;
}

asio::awaitable<void> central_start_scan(std::vector<Uuid> filter) {
  auto adapter = central_adapter();
  if (!adapter) {
    // Without an adapter no scan runs: the flag goes back, so a start after init_adapter
    // is not taken for a scan already running.
    DVR_ERROR(kTarget, "No central adapter available.");
    scan_end();
    co_return;
  }
  // A refused start leaves no scan marked as running, so the next start_scan is sent.
  if (auto started = co_await start_scan(*adapter, filter); !started) {
    DVR_ERROR(kTarget, "Failed to start scan: {}", started.error().full());
    scan_end();
  }
}

asio::awaitable<void> central_stop_scan() {
  auto adapter = central_adapter();
  if (adapter) (void)co_await stop_scan(*adapter);  // a refused stop is not reported
  scan_end();
}

// What the library part of a connection found: the peripheral, and its Device Information
// when a device-info callback is registered.
struct Connected {
  Peripheral peripheral;
  std::optional<BLEDeviceInfo> info;
};

// A failed connection: its error, and whether the event listener was told that the link went
// down, in which case the listener reports Disconnected and the connection must not again.
struct ConnectFailure {
  Error error;
  bool disconnect_reported = false;
};

// BlueZ answers Disconnect once the link is down and signals Connected turning false around
// that answer; this bounds the wait for the signal.
constexpr auto kDisconnectSignalWait = std::chrono::seconds(2);

// The library steps after the connect step, up to the Device Information reads (the
// Device Information when a device-info callback is registered).
asio::awaitable<Result<std::optional<BLEDeviceInfo>>> linked_steps(const Peripheral& peripheral) {
  if (auto r = co_await discover_services(peripheral); !r) co_return std::unexpected(r.error());
  std::vector<Characteristic> chars = characteristics(peripheral);
  for (const auto& c : chars) DVR_DEBUG(kTarget, "Characteristic: {}", uuid_text(c.uuid));
  const Characteristic* rx = choose_rx(chars);
  if (rx == nullptr) co_return std::unexpected(Error("Notify characteristic not found"));
  const Characteristic* tx = choose_tx(chars);
  if (tx == nullptr) co_return std::unexpected(Error("Write characteristic not found"));
  DVR_DEBUG(kTarget, "RX Characteristic: {}", debug_characteristic(*rx));
  DVR_DEBUG(kTarget, "TX Characteristic: {}", debug_characteristic(*tx));
  if (auto r = co_await subscribe(peripheral, *rx); !r) co_return std::unexpected(r.error());
  DVR_DEBUG(kTarget, "Subscribed to RX characteristic.");

  auto battery = std::find_if(chars.begin(), chars.end(), [](const auto& c) { return c.uuid == kBatteryLevel; });
  if (battery == chars.end()) {
    DVR_INFO(kTarget, "Battery characteristic not found.");
  } else {
    if (auto r = co_await subscribe(peripheral, *battery); !r)
      DVR_ERROR(kTarget, "Failed to subscribe to battery characteristic: {}", r.error().full());
    auto value = co_await read(peripheral, *battery);
    if (!value) DVR_ERROR(kTarget, "Failed to read battery level: {}", value.error().full());
    else if (value->empty()) DVR_ERROR(kTarget, "Failed to read battery level: the value is empty");
    else DVR_INFO(kTarget, "Read battery level: {}", (*value)[0]);
  }

  std::optional<BLEDeviceInfo> device_info;
  if (is_device_info_callback_set()) {
    auto read_string = [&](uint32_t short_uuid) -> asio::awaitable<std::string> {
      Uuid u = uuid_from_short(short_uuid);
      auto c = std::find_if(chars.begin(), chars.end(), [&](const auto& ch) { return ch.uuid == u; });
      if (c == chars.end()) co_return std::string();
      auto value = co_await read(peripheral, *c);
      if (!value) co_return std::string();
      co_return utf8_lossy(*value);
    };
    BLEDeviceInfo info;
    info.manufacturer = co_await read_string(0x2A29);
    info.model = co_await read_string(0x2A24);
    info.serial = co_await read_string(0x2A25);
    info.hardware = co_await read_string(0x2A27);
    info.firmware = co_await read_string(0x2A26);
    DVR_INFO(kTarget, "Device info: {}", debug_info(info));
    device_info = std::move(info);
  }
  // A link that dropped during the steps above has been reported Disconnected by the event
  // listener; reporting Connected after that would contradict it.
  if (co_await link_dropped(peripheral)) co_return std::unexpected(Error("The peripheral disconnected"));
  co_return device_info;
}

// The library steps of the connection. The device-info callback and the spawn of the
// notification listener follow on the caller's side, so the device-info callable runs on the
// job's thread like the connection states.
asio::awaitable<std::expected<Connected, ConnectFailure>> connect_procedure(Adapter adapter, Uuid id) {
  auto peripheral = find_peripheral(adapter, id);
  if (!peripheral) co_return std::unexpected(ConnectFailure{peripheral.error()});
  if (auto r = co_await connect(*peripheral); !r) co_return std::unexpected(ConnectFailure{r.error()});
  auto info = co_await linked_steps(*peripheral);
  if (!info) {
    // The link is up, or was until it dropped: take it down (a refusal changes nothing here),
    // so that a retry starts afresh instead of finding a link that nobody reports.
    bool disconnected = static_cast<bool>(co_await disconnect(*peripheral));
    bool reported = co_await link_dropped(*peripheral, disconnected ? kDisconnectSignalWait : std::chrono::seconds(0));
    co_return std::unexpected(ConnectFailure{info.error(), reported});
  }
  co_return Connected{std::move(*peripheral), std::move(*info)};
}

asio::awaitable<Result<void>> disconnect_procedure(Adapter adapter, Uuid id) {
  auto peripheral = find_peripheral(adapter, id);
  if (!peripheral) co_return std::unexpected(peripheral.error());
  co_return co_await disconnect(*peripheral);
}

}  // namespace

std::optional<Adapter> central_adapter() {
  AdapterCell& cell = adapter_cell();
  std::lock_guard lock(cell.mutex);
  return cell.adapter;
}

bool scan_running() { return scan_state().running.load(std::memory_order_acquire); }

const Characteristic* choose_rx(const std::vector<Characteristic>& chars) {
  for (const auto& c : chars)
    if (in_data_service(c) && (c.properties & kPropNotify)) return &c;
  return nullptr;
}

const Characteristic* choose_tx(const std::vector<Characteristic>& chars) {
  for (const auto& c : chars)
    if (in_data_service(c) && (c.properties & (kPropWrite | kPropWriteWithoutResponse))) return &c;
  return nullptr;
}

const std::vector<Uuid>* const data_characteristic_list = new std::vector<Uuid>{
    *parse_uuid("0d740003-d26f-4dbb-95e8-a4f5c55c57a9"),
    *parse_uuid("4de50003-a20c-ae01-bf63-0242ac130002"),
    *parse_uuid("4de50003-a20c-ae0c-bf63-0242ac130002"),
    *parse_uuid("4de5a20c-0003-ae0b-bf63-0242ac130002"),
};

bool is_data_characteristic(const Uuid& uuid) {
  const auto* list = data_characteristic_list;
  return std::find(list->begin(), list->end(), uuid) != list->end();
}

asio::awaitable<void> init_adapter() { (void)co_await on_bus(init_on_bus()); }

asio::awaitable<void> start_scan_with_uuids(std::optional<std::vector<std::string>> with_uuids) {
  std::vector<Uuid> filter;
  if (with_uuids) {
    for (const auto& text : *with_uuids) {
      auto u = parse_uuid(text);
      if (!u) {
        // Ends before SCAN_RUNNING or the library is touched.
        DVR_ERROR(kTarget, "start_scan_with_uuids: invalid UUID {}", debug_str(text));
        co_return;
      }
      filter.push_back(*u);
    }
  }
  std::string list;
  for (const auto& u : filter) list += (list.empty() ? "" : ", ") + uuid_text(u);
  DVR_INFO(kTarget, "start_scan_with_uuids: [{}]", list);
  // Test and set in one step, so two overlapping start requests cannot both reach the library.
  if (!scan_begin(filter)) co_return;  // "Scan already running."
  co_await on_bus(central_start_scan(std::move(filter)));
}

asio::awaitable<void> stop_scan() {
  DVR_INFO(kTarget, "stop_scan");
  remove_scan_callbacks();
  co_await on_bus(central_stop_scan());
}

namespace {

// The adapter and the parsed id of a connect or disconnect, or nothing (logged) when there is
// no adapter or the id is not a UUID; then nothing reaches the library and no state is
// reported. `failure` starts the record of a bad id ("Failed to connect to peripheral").
std::optional<std::pair<Adapter, Uuid>> peripheral_target(const std::string& id, std::string_view failure) {
  auto adapter = central_adapter();
  if (!adapter) {
    DVR_ERROR(kTarget, "No central adapter available.");
    return std::nullopt;
  }
  auto peripheral_id = parse_uuid(id);
  if (!peripheral_id) {
    DVR_ERROR(kTarget, "{}: invalid peripheral id {}", failure, debug_str(id));
    return std::nullopt;
  }
  return std::pair{std::move(*adapter), *peripheral_id};
}

}  // namespace

asio::awaitable<void> connect_ble(std::string id) {
  auto target = peripheral_target(id, "Failed to connect to peripheral");
  if (!target) co_return;
  const auto& [adapter, peripheral_id] = *target;
  DVR_INFO(kTarget, "connect_ble, peripheral_id: {}", uuid_text(peripheral_id));
  run_connection_state_callback(peripheral_id, ConnectionState::Connecting);
  auto result = co_await on_bus(connect_procedure(adapter, peripheral_id));
  if (result && result->info) run_device_info_callback(peripheral_id, std::move(*result->info));
  if (result) asio::co_spawn(bus_executor(), notification_listener(std::move(result->peripheral)), asio::detached);
  if (result) {
    DVR_INFO(kTarget, "Successfully connected to peripheral: {}", debug_str(id));
    run_connection_state_callback(peripheral_id, ConnectionState::Connected);
  } else {
    DVR_ERROR(kTarget, "Failed to connect to peripheral: {}", result.error().error.full());
    if (!result.error().disconnect_reported) run_connection_state_callback(peripheral_id, ConnectionState::Disconnected);
  }
}

asio::awaitable<void> disconnect_ble(std::string id) {
  auto target = peripheral_target(id, "Failed to disconnect from peripheral");
  if (!target) co_return;
  const auto& [adapter, peripheral_id] = *target;
  DVR_INFO(kTarget, "disconnect_ble, peripheral_id: {}", uuid_text(peripheral_id));
  run_connection_state_callback(peripheral_id, ConnectionState::Disconnecting);
  auto result = co_await on_bus(disconnect_procedure(adapter, peripheral_id));
  if (result) DVR_INFO(kTarget, "Successfully disconnected from peripheral: {}", uuid_text(peripheral_id));
  else DVR_ERROR(kTarget, "Failed to disconnect from peripheral: {}", result.error().full());
}

}  // namespace dvr::ble
