// The Bluetooth LE central library over BlueZ's D-Bus API: adapters, a stream of central
// events per adapter, peripheral lookup and properties, scanning, connection, GATT
// characteristics, reads, subscriptions and a stream of notifications per peripheral.
//
// All BlueZ state (the bus, the object cache built from GetManagedObjects and the
// ObjectManager/PropertiesChanged signals, the open streams) lives on one strand of the SDK
// runtime, `bus_executor()`. The operations are awaitables that run there; callers on other
// executors co_spawn them onto it and await the result.
//
// When org.bluez loses its owner (bluetoothd stops or restarts) the state ends with it: the
// streams close, the cache empties and calls through its handles fail. The next
// list_adapters starts afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "ble/advert.hpp"
#include "ble/c_utils.hpp"
#include "ble/enums.hpp"
#include "utils/error.hpp"

namespace dvr::ble {

class Bluez;

// A queue read by one coroutine on the bus executor and filled on the same executor.
template <class T>
class Stream {
 public:
  explicit Stream(const asio::any_io_executor& ex) : wake_(ex) {}
  void push(T item) {
    if (closed_) return;
    items_.push_back(std::move(item));
    wake_.cancel();
  }
  void close() {
    closed_ = true;
    wake_.cancel();
  }
  bool closed() const { return closed_; }
  // The next item, or none once the stream is closed and drained.
  asio::awaitable<std::optional<T>> next();

 private:
  std::deque<T> items_;
  bool closed_ = false;
  asio::steady_timer wake_;
};

struct CentralEvent {
  enum class Kind : uint8_t {
    DeviceDiscovered,
    DeviceUpdated,
    DeviceConnected,
    DeviceDisconnected,
    ManufacturerDataAdvertisement,
    ServiceDataAdvertisement,
    ServicesAdvertisement,
    StateUpdate,
  };
  Kind kind;
  Uuid id;
  ManufacturerData manufacturer_data;
  std::map<Uuid, std::vector<uint8_t>> service_data;
  std::vector<Uuid> services;
  CentralAdapterState state = CentralAdapterState::Unknown;
};

struct Notification {
  Uuid uuid;
  std::vector<uint8_t> value;
};

// GATT characteristic property bits.
inline constexpr uint8_t kPropWriteWithoutResponse = 0x04;
inline constexpr uint8_t kPropWrite = 0x08;
inline constexpr uint8_t kPropNotify = 0x10;

struct Characteristic {
  Uuid uuid;
  Uuid service_uuid;
  uint8_t properties = 0;
  std::string path;  // BlueZ object path, not part of the order
  bool operator<(const Characteristic& o) const {
    if (uuid != o.uuid) return uuid < o.uuid;
    if (service_uuid != o.service_uuid) return service_uuid < o.service_uuid;
    return properties < o.properties;
  }
};

struct PeripheralProperties {
  std::optional<std::string> local_name;
  std::optional<int16_t> rssi;
  std::vector<Uuid> services;
};

struct Adapter {
  std::shared_ptr<Bluez> lib;
  std::string path;
};

// What one connection made through a peripheral handle has set up: the characteristics it
// subscribed to (its notification stream carries only theirs) and the count of link drops
// BlueZ had signalled for the device when it connected (a higher count means the link it
// made went down).
struct Link {
  std::set<std::string> subscribed;  // characteristic object paths
  uint64_t drops_at_connect = 0;
};

struct Peripheral {
  std::shared_ptr<Bluez> lib;
  std::string path;
  Uuid id;
  // Shared by the copies of one handle; each find_peripheral makes a new one.
  std::shared_ptr<Link> link;
};

using EventStream = Stream<CentralEvent>;
using NotificationStream = Stream<Notification>;

// The executor that owns the bus (one SDK runtime worker, chosen on first use).
const asio::any_io_executor& bus_executor();

// Every operation below must run on bus_executor().
asio::awaitable<Result<std::vector<Adapter>>> list_adapters();
Result<std::string> adapter_description(const Adapter& adapter);
Result<std::shared_ptr<EventStream>> central_events(const Adapter& adapter);
Result<Peripheral> find_peripheral(const Adapter& adapter, const Uuid& id);
Result<std::optional<PeripheralProperties>> peripheral_properties(const Peripheral& peripheral);
// Starts a scan; from here on each device's first Device1 signal is a device-discovered
// event again, known devices included.
asio::awaitable<Result<void>> start_scan(const Adapter& adapter, const std::vector<Uuid>& filter);
asio::awaitable<Result<void>> stop_scan(const Adapter& adapter);
// Completes once connected; a link that is already up (AlreadyConnected) counts as connected.
asio::awaitable<Result<void>> connect(const Peripheral& peripheral);
// Waits until BlueZ has resolved the peripheral's GATT services; fails at once when the
// link made by `connect` goes down.
asio::awaitable<Result<void>> discover_services(const Peripheral& peripheral);
std::vector<Characteristic> characteristics(const Peripheral& peripheral);
asio::awaitable<Result<void>> subscribe(const Peripheral& peripheral, const Characteristic& ch);
asio::awaitable<Result<std::vector<uint8_t>>> read(const Peripheral& peripheral, const Characteristic& ch);
// Value changes of the characteristics subscribed through this handle, until the peripheral
// disconnects. Changes made before the stream opens (reads included) are not in it.
Result<std::shared_ptr<NotificationStream>> notifications(const Peripheral& peripheral);
asio::awaitable<Result<void>> disconnect(const Peripheral& peripheral);
// Whether BlueZ has signalled the link made by `connect` as gone (a device-disconnected
// event went to the event streams), waiting up to `wait` for it.
asio::awaitable<bool> link_dropped(const Peripheral& peripheral, std::chrono::steady_clock::duration wait = {});

}  // namespace dvr::ble
