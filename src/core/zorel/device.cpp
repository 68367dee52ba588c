// The per-slave firmware-update registry and the record's reporting.
#include "zorel/device.hpp"

#include <map>

#include "utils/log.hpp"
#include "utils/per_process.hpp"

namespace dvr::zorel {

HandDevice::HandDevice(uint8_t id) : message_parser("zorel-device", proto::MsgType::Zorel), slave_id(id) {}

asio::awaitable<void> set_dfu_state(DfuRecord& record, DfuState state) {
  if (record.state->exchange(state) == state) co_return;
  if (!record.state_callback) co_return;
  DfuStateCallback callback = record.state_callback;
  auto guard = co_await callback->mutex.async_scoped_lock();
  callback->fn(state);
}

asio::awaitable<void> trigger_dfu_progress(DfuRecord& record, float fraction) {
  if (!record.progress_callback) co_return;
  DVR_TRACE(kOtaTarget, "trigger_dfu_progress: {:.2f}%", fraction * 100.0f);
  DfuProgressCallback callback = record.progress_callback;
  auto guard = co_await callback->mutex.async_scoped_lock();
  callback->fn(fraction);
}

namespace {

struct Registry {
  utils::AsyncMutex mutex;
  std::map<uint8_t, SharedHandDevice> devices;
};

// Process-wide, made when the library loads and never destroyed; a forked child starts with an
// empty one (its parent's mutex may be held by a job that does not run there).
PerProcess<Registry>* const registries = new PerProcess<Registry>();

Registry& registry() { return registries->get(); }

}  // namespace

asio::awaitable<SharedHandDevice> get_or_create_device(uint8_t slave_id) {
  Registry& r = registry();
  auto guard = co_await r.mutex.async_scoped_lock();
  auto& entry = r.devices[slave_id];
  if (!entry) entry = std::make_shared<HandDevice>(slave_id);
  co_return entry;
}

}  // namespace dvr::zorel
