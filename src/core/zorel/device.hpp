// The per-slave firmware-update registry and the update record with its state and progress
// reporting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "proto/message_parser.hpp"
#include "utils/async_mutex.hpp"
#include "zorel/enums.hpp"

namespace dvr::zorel {

inline constexpr const char* kOtaTarget = "do_vereva_riv::zorel::device_ota";
inline constexpr uint32_t DFU_NO_OFFSET = 0xFFFFFFFF;

// A reporting callback behind its own fair mutex: reports of one callback never overlap and
// are made in the order they asked. The callable must not block (the Python side only
// spawns a task).
template <class Arg>
struct DfuCallback {
  explicit DfuCallback(std::function<void(Arg)> f) : fn(std::move(f)) {}
  utils::AsyncMutex mutex;
  std::function<void(Arg)> fn;
};
using DfuStateCallback = std::shared_ptr<DfuCallback<DfuState>>;
using DfuProgressCallback = std::shared_ptr<DfuCallback<float>>;

struct DfuRecord {
  DfuStateCallback state_callback;
  DfuProgressCallback progress_callback;
  uint32_t last_offset = DFU_NO_OFFSET;
  // The slave's state: one cell per slave, shared by the registry entry's record and by the
  // record of the update running for that slave, so the registry always sees where the
  // update stands. Written by a start under the entry's mutex while no update runs, and by
  // the running update until it ends (its final state is its last write).
  std::shared_ptr<std::atomic<DfuState>> state = std::make_shared<std::atomic<DfuState>>(DfuState::Idle);

  DfuState current_state() const { return state->load(); }
};

// No update runs for the slave: it never had one, or the last one ended (Completed or
// Aborted). Only then may a start begin one.
inline bool dfu_available(DfuState state) {
  return state == DfuState::Idle || state == DfuState::Completed || state == DfuState::Aborted;
}

// Stores `state` in the slave's cell if it differs and reports it to the state callback
// (waiting for that callback's mutex); an unchanged state is not reported.
asio::awaitable<void> set_dfu_state(DfuRecord& record, DfuState state);
// Reports `fraction` to the progress callback, every time, if there is one.
asio::awaitable<void> trigger_dfu_progress(DfuRecord& record, float fraction);

// One slave's entry; the entry's mutex is held by a start for its whole run.
struct HandDevice {
  explicit HandDevice(uint8_t id);
  proto::MessageParser message_parser;  // kept with the entry; the update does not use it
  DfuRecord update_record;
  uint8_t slave_id;
  utils::AsyncMutex mutex;
};
using SharedHandDevice = std::shared_ptr<HandDevice>;

// The slave's entry in the process-wide registry, created on first request, never removed.
asio::awaitable<SharedHandDevice> get_or_create_device(uint8_t slave_id);

}  // namespace dvr::zorel
