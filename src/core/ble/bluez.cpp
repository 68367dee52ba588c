// BlueZ over D-Bus: the object cache, the signal translation into central events and
// notifications, and the method calls behind each library operation.
#include "ble/bluez.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "ble/sdbus.hpp"
#include "utils/async_mutex.hpp"
#include "utils/per_process.hpp"
#include "utils/runtime.hpp"

namespace dvr::ble {

using dbus::Value;
using asio::use_awaitable;
using asio::experimental::as_tuple;

namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterIface = "org.bluez.Adapter1";
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kServiceIface = "org.bluez.GattService1";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";
// BlueZ resolves services shortly after Connect returns; a peripheral that never gets
// there fails the service discovery.
constexpr auto kServicesResolvedTimeout = std::chrono::seconds(20);

Error bluez_gone() { return Error("org.bluez has left the bus"); }

}  // namespace

// Waits until an item is queued or the stream is closed. Items still queued at the close are
// handed out first; nullopt comes after the last one, so a caller can read until nullopt without
// losing any.
template <class T>
asio::awaitable<std::optional<T>> Stream<T>::next() {
  while (items_.empty() && !closed_) {
    // The expiry is set to the far future, so the wait ends by being cancelled; its error code is
    // discarded and the loop looks at the queue again.
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(as_tuple(use_awaitable));
  }
  if (items_.empty()) co_return std::nullopt;
  T item = std::move(items_.front());
  items_.pop_front();
  co_return item;
}
// next() is defined in this source file, so an item type used elsewhere needs an explicit
// instantiation here to link.
template class Stream<CentralEvent>;
template class Stream<Notification>;

// Process-wide, created on the bus executor on first use and kept for the process.
class Bluez : public std::enable_shared_from_this<Bluez> {
 public:
  static asio::awaitable<Result<std::shared_ptr<Bluez>>> instance();

  // path is a reference, and iface and member are plain pointers, held across the suspension. A
  // caller has to keep them alive until the reply, as a co_await in the same expression does.
  // Error replies from BlueZ come back as the error of the Result.
  asio::awaitable<Result<dbus::Message>> call(const std::string& path, const char* iface, const char* member,
                                              dbus::Append append = {}) {
    // A handle of an ended state would reach a BlueZ that this state does not mirror.
    if (ended_) co_return std::unexpected(bluez_gone());
    co_return co_await bus_->async_call(kBluez, path, iface, member, std::move(append), use_awaitable);
  }

  bool ended() const { return ended_; }

  // Looks up path, then interface, then property, and gives nullptr when one of them is missing.
  // The pointer leads into the cache, which signals change, so copy the value or look it up again
  // after a suspension.
  const Value* prop(const std::string& path, const std::string& iface, std::string_view key) const {
    auto o = objects_.find(path);
    if (o == objects_.end()) return nullptr;
    auto i = o->second.find(iface);
    if (i == o->second.end()) return nullptr;
    auto p = i->second.find(std::string(key));
    return p == i->second.end() ? nullptr : &p->second;
  }
  bool has(const std::string& path, const std::string& iface) const {
    auto o = objects_.find(path);
    return o != objects_.end() && o->second.contains(iface);
  }

  std::vector<std::string> paths_with(const std::string& iface) const {
    std::vector<std::string> out;
    for (const auto& [path, ifaces] : objects_)
      if (ifaces.contains(iface)) out.push_back(path);
    return out;
  }

  // The list keeps a weak pointer, so the stream lives as long as the caller holds it; emit()
  // drops the entry once it has expired.
  std::shared_ptr<EventStream> open_events(const std::string& adapter) {
    auto stream = std::make_shared<EventStream>(bus_->executor());
    event_streams_.emplace_back(adapter, stream);
    // The current power state first, as the stream's opening state update.
    CentralEvent e{CentralEvent::Kind::StateUpdate, {}, {}, {}, {}, adapter_state(adapter)};
    stream->push(std::move(e));
    return stream;
  }

  // The set is taken by value: characteristics subscribed after this call are not added to the new
  // stream's set.
  std::shared_ptr<NotificationStream> open_notifications(const std::string& device, std::set<std::string> characteristics) {
    auto stream = std::make_shared<NotificationStream>(bus_->executor());
    notification_sinks_.push_back(NotificationSink{device, std::move(characteristics), stream});
    return stream;
  }

  // Device1 signals of the adapter's devices count as first sightings again.
  void forget_seen(const std::string& adapter) {
    // The slash keeps a neighbour apart: resetting /org/bluez/hci1 must not reset the devices
    // under /org/bluez/hci10.
    std::erase_if(seen_, [&](const std::string& path) { return path.starts_with(adapter + "/"); });
  }

  // The count only grows while this state lives, so a link remembers the count at its start and
  // looks for a difference later. A device without a recorded drop counts as 0.
  uint64_t drops(const std::string& device) const {
    auto d = drops_.find(device);
    return d == drops_.end() ? 0 : d->second;
  }

  // Waits until `ready()` holds or the time-out passes; woken by every cache change.
  template <class Ready>
  asio::awaitable<bool> wait_until(Ready ready, std::chrono::steady_clock::duration timeout) {
    // The deadline is fixed once, so being woken by unrelated changes does not prolong the wait.
    // The condition is tested before the time, so one that holds at the last wake-up still returns
    // true.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::steady_timer timer(bus_->executor());
    // The timer leaves the waiters on every way out: a cancelled job leaves the wait by an
    // exception, and a timer left behind would be woken after its destruction.
    struct Registration {
      std::set<asio::steady_timer*>& waiters;
      asio::steady_timer* timer;
      ~Registration() { waiters.erase(timer); }
    } registration{waiters_, &timer};
    waiters_.insert(&timer);
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      timer.expires_at(deadline);
      co_await timer.async_wait(as_tuple(use_awaitable));
    }
    co_return true;
  }

  CentralAdapterState adapter_state(const std::string& adapter) const {
    const Value* powered = prop(adapter, kAdapterIface, "Powered");
    if (powered == nullptr || powered->boolean() == nullptr) return CentralAdapterState::Unknown;
    return *powered->boolean() ? CentralAdapterState::PoweredOn : CentralAdapterState::PoweredOff;
  }

 private:
  using Props = std::map<std::string, Value>;

  static Props to_props(const Value& dict) {
    Props out;
    if (const dbus::Dict* d = dict.dict())
      for (const auto& [k, v] : *d)
        if (const std::string* s = k.str()) out[*s] = v;
    return out;
  }

  // Cancelling ends each pending timer wait, and the waiter then tests its condition again. The
  // coroutines are not resumed inside cancel(), so a handler can go on changing the state after
  // this call.
  void wake_waiters() {
    for (auto* t : waiters_) t->cancel();
  }

  // There is no id until the Address property is cached, so the handlers write the cache before
  // they emit events.
  std::optional<Uuid> device_id(const std::string& path) const {
    const Value* address = prop(path, kDeviceIface, "Address");
    if (address == nullptr || address->str() == nullptr) return std::nullopt;
    return peripheral_id_from_address(*address->str());
  }

  // Falls back to the parent path when Adapter is not cached: /org/bluez/hci0/dev_X belongs to
  // /org/bluez/hci0.
  std::string device_adapter(const std::string& path) const {
    const Value* adapter = prop(path, kDeviceIface, "Adapter");
    if (adapter != nullptr && adapter->str() != nullptr) return *adapter->str();
    return path.substr(0, path.rfind('/'));
  }

  // Entries whose stream has no owner left are removed first; the event then goes to each live
  // stream opened for this adapter.
  void emit(const std::string& adapter, const CentralEvent& e) {
    std::erase_if(event_streams_, [](const auto& s) { return s.second.expired(); });
    for (auto& [a, weak] : event_streams_)
      if (a == adapter)
        if (auto s = weak.lock()) s->push(e);
  }

  // The events that a Device1 signal carries. `connected_change` is the new value of
  // Connected when the signal changed it.
  void emit_device_changes(const std::string& path, const Props& changed, std::optional<bool> connected_change) {
    // An empty optional does not equal false, so this branch runs for a real change to
    // disconnected and not for a signal without Connected. It stands before the id test, so a drop
    // counts even when the address is unknown.
    if (connected_change == false) {
      ++drops_[path];
      close_notifications(path);
    }
    auto id = device_id(path);
    if (!id) return;
    std::string adapter = device_adapter(path);
    using K = CentralEvent::Kind;
    // BlueZ signals new devices with InterfacesAdded and devices it already knew (paired, or
    // seen earlier by any client) with PropertiesChanged: whichever comes first since the
    // scan started is the discovery.
    bool first = seen_.insert(path).second;
    // Discovery or update goes out first, then the connection change, then the advertised data, so
    // a consumer hears of a device before its details. One signal with a changed Connected and
    // UUIDs can thus produce three events.
    emit(adapter, CentralEvent{first ? K::DeviceDiscovered : K::DeviceUpdated, *id, {}, {}, {}, {}});
    if (connected_change)
      emit(adapter, CentralEvent{*connected_change ? K::DeviceConnected : K::DeviceDisconnected, *id, {}, {}, {}, {}});
    if (auto m = changed.find("ManufacturerData"); m != changed.end()) {
      ManufacturerData data;
      if (const dbus::Dict* d = m->second.dict())
        for (const auto& [k, v] : *d)
          if (k.integer() != nullptr && v.bytes() != nullptr) data[static_cast<uint16_t>(*k.integer())] = *v.bytes();
      if (!data.empty()) emit(adapter, CentralEvent{K::ManufacturerDataAdvertisement, *id, std::move(data), {}, {}, {}});
    }
    if (auto s = changed.find("ServiceData"); s != changed.end()) {
      std::map<Uuid, std::vector<uint8_t>> data;
      if (const dbus::Dict* d = s->second.dict())
        for (const auto& [k, v] : *d)
          if (k.str() != nullptr && v.bytes() != nullptr)
            if (auto u = parse_uuid(*k.str())) data[*u] = *v.bytes();
      if (!data.empty()) emit(adapter, CentralEvent{K::ServiceDataAdvertisement, *id, {}, std::move(data), {}, {}});
    }
    if (auto u = changed.find("UUIDs"); u != changed.end()) {
      std::vector<Uuid> services = uuid_list(u->second);
      if (!services.empty()) emit(adapter, CentralEvent{K::ServicesAdvertisement, *id, {}, {}, std::move(services), {}});
    }
  }

  // For other devices the predicate answers whether the stream has expired, so the same pass also
  // removes dead sinks.
  void close_notifications(const std::string& device) {
    std::erase_if(notification_sinks_, [&](const NotificationSink& s) {
      if (s.device != device) return s.stream.expired();
      if (auto stream = s.stream.lock()) stream->close();
      return true;
    });
  }

  void on_interfaces_added(sd_bus_message* m) {
    if (ended_) return;
    auto args = dbus::Message::ref(m).read_all();
    if (!args || args->size() < 2 || (*args)[0].str() == nullptr) return;
    const std::string& path = *(*args)[0].str();
    bool device = false;
    Props device_props;
    if (const dbus::Dict* ifaces = (*args)[1].dict()) {
      for (const auto& [k, v] : *ifaces) {
        if (k.str() == nullptr) continue;
        Props props = to_props(v);
        if (*k.str() == kDeviceIface) {
          device = true;
          // A copy, because the loop below moves the values out of props into the cache.
          device_props = props;
        }
        // Properties are merged into the existing entry, so names that the signal leaves out keep
        // their cached value.
        auto& slot = objects_[path][*k.str()];
        for (auto& [name, value] : props) slot[name] = std::move(value);
      }
    }
    wake_waiters();
    if (device) emit_device_changes(path, device_props, std::nullopt);
  }

  void on_interfaces_removed(sd_bus_message* m) {
    if (ended_) return;
    auto args = dbus::Message::ref(m).read_all();
    if (!args || args->size() < 2 || (*args)[0].str() == nullptr) return;
    const std::string& path = *(*args)[0].str();
    auto o = objects_.find(path);
    if (o == objects_.end()) return;
    if (const dbus::List* ifaces = (*args)[1].list())
      for (const auto& i : *ifaces)
        if (i.str() != nullptr) {
          if (*i.str() == kAdapterIface) close_adapter_streams(path);
          if (*i.str() == kDeviceIface) {
            close_notifications(path);
            // A device that comes back later is a discovery again. drops_ keeps its count, so a
            // number remembered at connect stays comparable.
            seen_.erase(path);
          }
          o->second.erase(*i.str());
        }
    if (o->second.empty()) objects_.erase(o);
    wake_waiters();
  }

  void close_adapter_streams(const std::string& adapter) {
    std::erase_if(event_streams_, [&](const auto& s) {
      if (s.first != adapter) return s.second.expired();
      if (auto stream = s.second.lock()) stream->close();
      return true;
    });
  }

  // The order matters: Connected is compared with the old cached value, then the new values are
  // stored, and then waiters are woken and events sent, because the event helpers read the cache.
  void on_properties_changed(sd_bus_message* m) {
    if (ended_) return;
    const char* path_c = sd_bus_message_get_path(m);
    if (path_c == nullptr) return;
    std::string path = path_c;
    auto args = dbus::Message::ref(m).read_all();
    if (!args || args->size() < 2 || (*args)[0].str() == nullptr) return;
    const std::string& iface = *(*args)[0].str();
    Props changed = to_props((*args)[1]);
    // Only a change of Connected is a connection or disconnection: a signal that repeats the
    // cached value is not.
    std::optional<bool> connected_change;
    // Cached false and signalled true gives true; signalled true again gives nothing. A first
    // value with nothing cached counts as a change.
    if (auto c = changed.find("Connected"); iface == kDeviceIface && c != changed.end() && c->second.boolean()) {
      const Value* before = prop(path, kDeviceIface, "Connected");
      if (before == nullptr || before->boolean() == nullptr || *before->boolean() != *c->second.boolean())
        connected_change = *c->second.boolean();
    }
    auto& slot = objects_[path][iface];
    for (const auto& [name, value] : changed) slot[name] = value;
    // The third argument names invalidated properties, which carry no new value; the cached ones
    // are removed so that prop() reports them as missing.
    if (args->size() > 2)
      if (const dbus::List* gone = (*args)[2].list())
        for (const auto& g : *gone)
          if (g.str() != nullptr) slot.erase(*g.str());
    wake_waiters();

    if (iface == kAdapterIface) {
      if (changed.contains("Powered"))
        emit(path, CentralEvent{CentralEvent::Kind::StateUpdate, {}, {}, {}, {}, adapter_state(path)});
    } else if (iface == kDeviceIface) {
      emit_device_changes(path, changed, connected_change);
    } else if (iface == kCharIface) {
      // BlueZ signals every Value change: notifications, and reads by any client. A stream
      // takes those of the characteristics its connection subscribed to.
      auto value = changed.find("Value");
      if (value == changed.end() || value->second.bytes() == nullptr) return;
      // The signal carries the value but not the characteristic's UUID, so that comes from the
      // cache; without it the notification cannot be labelled and is left out.
      const Value* uuid = prop(path, kCharIface, "UUID");
      auto parsed = uuid != nullptr && uuid->str() != nullptr ? parse_uuid(*uuid->str()) : std::nullopt;
      if (!parsed) return;
      std::erase_if(notification_sinks_, [](const NotificationSink& s) { return s.stream.expired(); });
      for (auto& sink : notification_sinks_)
        if (sink.characteristics.contains(path))
          if (auto s = sink.stream.lock()) s->push(Notification{*parsed, *value->second.bytes()});
    }
  }

  // org.bluez lost its owner: every object it had is gone, and so is every stream.
  void end() {
    if (ended_) return;
    // Set before the streams are closed, so call() and the handlers that write the cache refuse
    // from here on. The flag is not reset; instance() builds a new object instead.
    ended_ = true;
    for (auto& [adapter, weak] : event_streams_)
      if (auto s = weak.lock()) s->close();
    event_streams_.clear();
    for (auto& sink : notification_sinks_)
      if (auto s = sink.stream.lock()) s->close();
    notification_sinks_.clear();
    // The cache is emptied before the waiters are woken: has() then turns false, which ends the
    // waits on a link.
    objects_.clear();
    seen_.clear();
    wake_waiters();
    // The matches go later, not from inside the match callback that runs now; until then
    // their handlers ignore what comes (a new owner's signals match the same rules).
    asio::post(bus_->executor(), [self = shared_from_this()] { self->matches_.clear(); });
  }

  // An empty old owner means that BlueZ has just appeared, which leaves this state valid. A
  // non-empty one means that it left or was replaced, and the cached objects belong to the old
  // owner.
  void on_name_owner_changed(sd_bus_message* m) {
    auto args = dbus::Message::ref(m).read_all();
    if (!args || args->size() < 3) return;
    const std::string* name = (*args)[0].str();
    const std::string* old_owner = (*args)[1].str();
    if (name != nullptr && *name == kBluez && old_owner != nullptr && !old_owner->empty()) end();
  }

  // Runs on an object that instance() has not yet published. The signal rules come first and the
  // listing second; in the opposite order a change between the two would be missed.
  asio::awaitable<Result<void>> start() {
    // Keeps the object alive while the listing is awaited, since the match handlers hold a plain
    // this.
    auto self = shared_from_this();
    auto added = bus_->add_match(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        [this](sd_bus_message* m) { on_interfaces_added(m); });
    if (!added) co_return std::unexpected(added.error());
    auto removed = bus_->add_match(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
        [this](sd_bus_message* m) { on_interfaces_removed(m); });
    if (!removed) co_return std::unexpected(removed.error());
    auto changed = bus_->add_match(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
        [this](sd_bus_message* m) { on_properties_changed(m); });
    if (!changed) co_return std::unexpected(changed.error());
    auto owner = bus_->add_match(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "arg0='org.bluez'",
        [this](sd_bus_message* m) { on_name_owner_changed(m); });
    if (!owner) co_return std::unexpected(owner.error());
    // Stored only after all four rules were added, so a partial failure leaves matches_ empty.
    matches_.push_back(std::move(*added));
    matches_.push_back(std::move(*removed));
    matches_.push_back(std::move(*changed));
    matches_.push_back(std::move(*owner));

    auto reply = co_await call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
    if (!reply) co_return std::unexpected(reply.error().context("Failed to list BlueZ objects"));
    auto args = reply->read_all();
    if (!args) co_return std::unexpected(args.error());
    if (!args->empty())
      if (const dbus::Dict* objects = (*args)[0].dict())
        for (const auto& [k, v] : *objects) {
          if (k.str() == nullptr) continue;
          if (const dbus::Dict* ifaces = v.dict())
            for (const auto& [ik, iv] : *ifaces)
              if (ik.str() != nullptr) {
                auto& slot = objects_[*k.str()][*ik.str()];
                // try_emplace keeps a value that a signal stored while the listing was under way:
                // if Connected is already cached as true, a listed false does not replace it.
                for (auto& [name, value] : to_props(iv)) slot.try_emplace(name, std::move(value));
              }
        }
    co_return Result<void>{};
  }

 public:
  static std::vector<Uuid> uuid_list(const Value& v) {
    std::vector<Uuid> out;
    if (const dbus::List* l = v.list())
      for (const auto& item : *l)
        if (item.str() != nullptr)
          if (auto u = parse_uuid(*item.str())) out.push_back(*u);
    return out;
  }

 private:
  struct NotificationSink {
    std::string device;
    std::set<std::string> characteristics;
    std::weak_ptr<NotificationStream> stream;
  };

  // Declared before matches_, so on destruction the matches go first, while the bus is still held.
  std::shared_ptr<dbus::Bus> bus_;
  std::vector<dbus::Bus::Match> matches_;
  // Object path, then interface name, then property name: the mirror that prop() and has() read.
  std::map<std::string, std::map<std::string, Props>> objects_;
  std::vector<std::pair<std::string, std::weak_ptr<EventStream>>> event_streams_;
  std::vector<NotificationSink> notification_sinks_;
  // Plain pointers to timers inside running wait_until() calls; Registration removes each one
  // before its timer is destroyed.
  std::set<asio::steady_timer*> waiters_;
  // Devices that have had a Device1 signal since their adapter's scan started.
  std::set<std::string> seen_;
  // Per device, how often BlueZ signalled Connected turning false.
  std::map<std::string, uint64_t> drops_;
  bool ended_ = false;
};

// One per process: a forked child serves its own bus on its own SDK runtime.
PerProcess<asio::any_io_executor>* const bus_executors =
    new PerProcess<asio::any_io_executor>([] { return new asio::any_io_executor(sdk_runtime_cell().executor()); });

const asio::any_io_executor& bus_executor() { return bus_executors->get(); }

// The process's bus connection and the lock its first callers wait on while it starts.
struct Instance {
  // Empty until a first start succeeds. Handles given out hold their own shared pointers, so
  // replacing this one does not destroy a state still in use.
  std::shared_ptr<Bluez> lib;
  utils::AsyncMutex starting;
};
PerProcess<Instance>* const instances = new PerProcess<Instance>();

asio::awaitable<Result<std::shared_ptr<Bluez>>> Bluez::instance() {
  // Touched only on the bus executor. A failed start is retried by the next caller; callers
  // that come while a start is under way wait for it instead of opening a second bus.
  // An ended state (org.bluez lost its owner) is replaced by a new one. A forked child
  // opens a bus of its own (a D-Bus connection cannot cross a fork).
  Instance& instance = instances->get();
  std::shared_ptr<Bluez>* cell = &instance.lib;
  if (*cell && !(*cell)->ended()) co_return *cell;
  auto guard = co_await instance.starting.async_scoped_lock();
  // Tested again under the lock, because another caller may have finished the start while this one
  // waited.
  if (*cell && !(*cell)->ended()) co_return *cell;
  auto bus = dbus::Bus::open_system(bus_executor());
  if (!bus) co_return std::unexpected(bus.error());
  auto lib = std::make_shared<Bluez>();
  lib->bus_ = std::move(*bus);
  // The object goes into the cell after the start has succeeded, so the unlocked test above cannot
  // hand out a state with a half-filled cache.
  auto started = co_await lib->start();
  if (!started) co_return std::unexpected(started.error());
  *cell = lib;
  co_return lib;
}

// Each Adapter holds the state it was listed from. Once that state has ended, calls through the
// Adapter fail, and a new list is needed to reach the new BlueZ.
asio::awaitable<Result<std::vector<Adapter>>> list_adapters() {
  auto lib = co_await Bluez::instance();
  if (!lib) co_return std::unexpected(lib.error());
  std::vector<Adapter> out;
  for (auto& path : (*lib)->paths_with(kAdapterIface)) out.push_back(Adapter{*lib, path});
  co_return out;  // object paths in order: hci0 before hci1
}

Result<std::string> adapter_description(const Adapter& adapter) {
  const Value* address = adapter.lib->prop(adapter.path, kAdapterIface, "Address");
  if (address == nullptr || address->str() == nullptr) return fail("Adapter " + adapter.path + " is gone");
  return adapter.path + " (" + *address->str() + ")";
}

Result<std::shared_ptr<EventStream>> central_events(const Adapter& adapter) {
  if (!adapter.lib->has(adapter.path, kAdapterIface)) return fail("Adapter " + adapter.path + " is gone");
  return adapter.lib->open_events(adapter.path);
}

// The search computes the id of each cached device from its address and compares it with the
// wanted one. An id that yields no address is refused beforehand, and a device without a cached
// Adapter property is accepted.
Result<Peripheral> find_peripheral(const Adapter& adapter, const Uuid& id) {
  auto address = address_from_peripheral_id(id);
  if (!address) return fail("Device not found");
  for (const auto& path : adapter.lib->paths_with(kDeviceIface)) {
    const Value* a = adapter.lib->prop(path, kDeviceIface, "Address");
    const Value* owner = adapter.lib->prop(path, kDeviceIface, "Adapter");
    bool same_adapter = owner == nullptr || owner->str() == nullptr || *owner->str() == adapter.path;
    // The link starts with the present drop count, so earlier disconnections do not make it look
    // dropped before connect() runs.
    if (same_adapter && a != nullptr && a->str() != nullptr &&
        peripheral_id_from_address(*a->str()) == id)
      return Peripheral{adapter.lib, path, id, std::make_shared<Link>(Link{{}, adapter.lib->drops(path)})};
  }
  return fail("Device not found");
}

Result<std::optional<PeripheralProperties>> peripheral_properties(const Peripheral& p) {
  if (!p.lib->has(p.path, kDeviceIface)) return fail("Device not found");
  PeripheralProperties props;
  if (const Value* name = p.lib->prop(p.path, kDeviceIface, "Name"); name != nullptr && name->str() != nullptr)
    props.local_name = *name->str();
  if (const Value* rssi = p.lib->prop(p.path, kDeviceIface, "RSSI"); rssi != nullptr && rssi->integer() != nullptr)
    props.rssi = static_cast<int16_t>(*rssi->integer());
  if (const Value* uuids = p.lib->prop(p.path, kDeviceIface, "UUIDs")) props.services = Bluez::uuid_list(*uuids);
  return props;
}

asio::awaitable<Result<void>> start_scan(const Adapter& adapter, const std::vector<Uuid>& filter) {
  std::vector<std::string> texts;
  for (const auto& u : filter) texts.push_back(uuid_text(u));
  // Before the calls: a signal that follows the start must find no device seen yet.
  adapter.lib->forget_seen(adapter.path);
  // Builds a dictionary of string keys and variants. Transport and DuplicateData are appended
  // whole, while UUIDs has its containers opened by hand because its length varies.
  auto set = co_await adapter.lib->call(adapter.path, kAdapterIface, "SetDiscoveryFilter", [&](sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "Transport", "s", "le");
    // Every advertisement, not only changed data, so scan results keep coming.
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "DuplicateData", "b", 1);
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "UUIDs");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
    // An empty filter still sends UUIDs, as an empty array. A negative r skips the remaining steps
    // and is returned as the error.
    for (const auto& t : texts)
      if (r >= 0) r = sd_bus_message_append(m, "s", t.c_str());
    // Four containers are open here and are closed from the inside out: string array, variant,
    // dictionary entry, outer array.
    for (int i = 0; i < 4 && r >= 0; ++i) r = sd_bus_message_close_container(m);
    return r;
  });
  if (!set) co_return std::unexpected(set.error());
  auto started = co_await adapter.lib->call(adapter.path, kAdapterIface, "StartDiscovery");
  if (!started) co_return std::unexpected(started.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> stop_scan(const Adapter& adapter) {
  auto stopped = co_await adapter.lib->call(adapter.path, kAdapterIface, "StopDiscovery");
  if (!stopped) co_return std::unexpected(stopped.error());
  co_return Result<void>{};
}

// The count is written through the shared link, so copies of this Peripheral see it too. If
// connect stores 2 and a later signal raises the count to 3, the link counts as dropped until the
// next connect stores 3.
asio::awaitable<Result<void>> connect(const Peripheral& p) {
  // Counted before the call: a drop signalled while it runs belongs to this link.
  p.link->drops_at_connect = p.lib->drops(p.path);
  auto r = co_await p.lib->call(p.path, kDeviceIface, "Connect");
  // BlueZ refuses to connect a link that is already up (made by another client or by an
  // earlier attempt); the peripheral is connected all the same.
  if (!r && !dbus::is_error_reply(r.error(), "org.bluez.Error.AlreadyConnected")) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

namespace {
// BlueZ signalled the link made by `connect` as down.
bool dropped(const Peripheral& p) { return p.lib->drops(p.path) != p.link->drops_at_connect; }
// The link is down, or the device itself is gone.
bool link_gone(const Peripheral& p) { return dropped(p) || !p.lib->has(p.path, kDeviceIface); }
}  // namespace

asio::awaitable<Result<void>> discover_services(const Peripheral& p) {
  auto resolved = [&] {
    const Value* v = p.lib->prop(p.path, kDeviceIface, "ServicesResolved");
    return v != nullptr && v->boolean() != nullptr && *v->boolean();
  };
  // ServicesResolved may already hold, in which case there is no wait. The result is ignored,
  // because the tests below find out which reason ended it.
  co_await p.lib->wait_until([&] { return link_gone(p) || resolved(); }, kServicesResolvedTimeout);
  // Tested first: an ended state has an empty cache, and the next test would report it as a
  // missing device.
  if (p.lib->ended()) co_return std::unexpected(bluez_gone());
  if (!p.lib->has(p.path, kDeviceIface)) co_return std::unexpected(Error("Device not found"));
  if (dropped(p)) co_return std::unexpected(Error("The peripheral disconnected during service discovery"));
  if (!resolved()) co_return std::unexpected(Error("Services of the peripheral were not resolved in time"));
  co_return Result<void>{};
}

std::vector<Characteristic> characteristics(const Peripheral& p) {
  std::vector<Characteristic> out;
  for (const auto& path : p.lib->paths_with(kCharIface)) {
    if (!path.starts_with(p.path + "/")) continue;
    const Value* uuid = p.lib->prop(path, kCharIface, "UUID");
    const Value* service = p.lib->prop(path, kCharIface, "Service");
    if (uuid == nullptr || uuid->str() == nullptr) continue;
    auto parsed = parse_uuid(*uuid->str());
    if (!parsed) continue;
    // The service id keeps its default value when the service object or its UUID is not cached.
    Characteristic ch{*parsed, {}, 0, path};
    if (service != nullptr && service->str() != nullptr)
      if (const Value* su = p.lib->prop(*service->str(), kServiceIface, "UUID"); su != nullptr && su->str() != nullptr)
        if (auto s = parse_uuid(*su->str())) ch.service_uuid = *s;
    if (const Value* flags = p.lib->prop(path, kCharIface, "Flags"))
      if (const dbus::List* l = flags->list())
        for (const auto& f : *l) {
          if (f.str() == nullptr) continue;
          const std::string& s = *f.str();
          // The flags become the bits of the Bluetooth characteristic properties: read and
          // indicate give 0x02 | 0x20 = 0x22. Names not listed here set no bit.
          if (s == "broadcast") ch.properties |= 0x01;
          else if (s == "read") ch.properties |= 0x02;
          else if (s == "write-without-response") ch.properties |= kPropWriteWithoutResponse;
          else if (s == "write") ch.properties |= kPropWrite;
          else if (s == "notify") ch.properties |= kPropNotify;
          else if (s == "indicate") ch.properties |= 0x20;
          else if (s == "authenticated-signed-writes") ch.properties |= 0x40;
        }
    out.push_back(std::move(ch));
  }
  // unique() compares neighbours only, so the sort has to come first.
  std::sort(out.begin(), out.end());
  // A set: equal (uuid, service, properties) entries count once.
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return !(a < b) && !(b < a); }),
            out.end());
  return out;
}

asio::awaitable<Result<void>> subscribe(const Peripheral& p, const Characteristic& ch) {
  auto r = co_await p.lib->call(ch.path, kCharIface, "StartNotify");
  if (!r) co_return std::unexpected(r.error());
  // Recorded after BlueZ accepted the request. notifications() copies this set, so subscribe
  // before opening the stream that should carry the values.
  p.link->subscribed.insert(ch.path);
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<uint8_t>>> read(const Peripheral& p, const Characteristic& ch) {
  // ReadValue takes a dictionary of options; the count 0 sends an empty one.
  auto r = co_await p.lib->call(ch.path, kCharIface, "ReadValue",
                                [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); });
  if (!r) co_return std::unexpected(r.error());
  auto args = r->read_all();
  if (!args) co_return std::unexpected(args.error());
  if (args->empty() || (*args)[0].bytes() == nullptr) co_return std::unexpected(Error("Unexpected ReadValue reply"));
  co_return *(*args)[0].bytes();
}

Result<std::shared_ptr<NotificationStream>> notifications(const Peripheral& p) {
  if (!p.lib->has(p.path, kDeviceIface)) return fail("Device not found");
  return p.lib->open_notifications(p.path, p.link->subscribed);
}

asio::awaitable<Result<void>> disconnect(const Peripheral& p) {
  auto r = co_await p.lib->call(p.path, kDeviceIface, "Disconnect");
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

// A wait of zero or less tests the present state at once. The wait also ends when the device
// vanishes, but the answer rests on the drop count alone, so a removal without a disconnect signal
// returns false.
asio::awaitable<bool> link_dropped(const Peripheral& p, std::chrono::steady_clock::duration wait) {
  if (wait > std::chrono::steady_clock::duration::zero()) co_await p.lib->wait_until([&] { return link_gone(p); }, wait);
  co_return dropped(p);
}

}  // namespace dvr::ble
