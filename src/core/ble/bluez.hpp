// The Bluetooth LE central library over BlueZ's D-Bus API: adapters, a stream of central
// events per adapter, peripheral lookup and properties, scanning, connection, GATT
// characteristics, reads, subscriptions and a stream of notifications per peripheral.
//
// All BlueZ state (the bus, the object cache built from GetManagedObjects and the
// ObjectManager/PropertiesChanged signals, the open streams) lives on one worker of the SDK
// runtime, `bus_executor()`. The operations are awaitables that run there; callers on other
// executors co_spawn them onto it and await the result.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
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

struct Peripheral {
  std::shared_ptr<Bluez> lib;
  std::string path;
  Uuid id;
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
asio::awaitable<Result<void>> start_scan(const Adapter& adapter, const std::vector<Uuid>& filter);
asio::awaitable<Result<void>> stop_scan(const Adapter& adapter);
asio::awaitable<Result<void>> connect(const Peripheral& peripheral);
// Waits until BlueZ has resolved the peripheral's GATT services.
asio::awaitable<Result<void>> discover_services(const Peripheral& peripheral);
std::vector<Characteristic> characteristics(const Peripheral& peripheral);
asio::awaitable<Result<void>> subscribe(const Peripheral& peripheral, const Characteristic& ch);
asio::awaitable<Result<std::vector<uint8_t>>> read(const Peripheral& peripheral, const Characteristic& ch);
// Notifications of the subscribed characteristics until the peripheral disconnects.
Result<std::shared_ptr<NotificationStream>> notifications(const Peripheral& peripheral);
asio::awaitable<Result<void>> disconnect(const Peripheral& peripheral);

}  // namespace dvr::ble
