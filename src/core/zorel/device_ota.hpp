// A hand's firmware update: the start over Modbus, the reopened port, and the two roads:
// DFU command frames for V2 hands and protocol-message OTA for V1 hands.
//
// Locks, outermost first: the client's context (held by the operation until start_dfu
// returns), the registry (only to find the entry), the slave's entry (for the whole start),
// then on the DFU road the update's own record (per state change or progress report and
// around the start's first writes), the write half (per frame) and a callback's mutex (per
// report). The read half is held by its reader for the reader's life. No callback blocks:
// the Python side only spawns a task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>

#include "utils/async_mutex.hpp"
#include "zorel/device.hpp"
#include "zorel/operation.hpp"

namespace dvr::zorel {

inline constexpr uint32_t DFU_BAUDRATE = 460800;
inline constexpr uint32_t OTA_BAUDRATE = 115200;
inline constexpr uint64_t DFU_MIN_IMAGE = 61;   // a DFU image of 60 bytes or less is refused
inline constexpr uint64_t OTA_MIN_IMAGE = 513;  // an OTA image of 512 bytes or less is refused
// The Start Upgrade and Transfer Data frames carry sizes and offsets in 24 bits.
inline constexpr uint64_t DFU_MAX_IMAGE = 0xFFFFFF;
inline constexpr std::size_t OTA_TRAILER_LEN = 20;
inline constexpr std::size_t DFU_READ_BLOCK = 1024;
inline constexpr std::size_t OTA_DATA_CHUNK_MAX = 499;
inline constexpr std::chrono::milliseconds OTA_SEND_DELAY{200};

inline constexpr std::string_view kStartDfuLabel = "Error starting DFU: ";

// One half of the reopened port behind its own fair mutex: the reader holds the read half
// for its life, every write takes the write half for one whole frame.
struct SerialHalf {
  explicit SerialHalf(asio::posix::stream_descriptor d) : port(std::move(d)) {}
  utils::AsyncMutex mutex;
  asio::posix::stream_descriptor port;
};
using SharedSerialHalf = std::shared_ptr<SerialHalf>;

// The firmware information at the end of an OTA image (t0 is the byte at size - 20).
struct FirmwareInfo {
  uint32_t ota_version = 0;  // t10 t11
  uint32_t image_size = 0;   // t16 t17 t2 t3
  uint32_t crc32 = 0;        // t16 t17 t18 t19
  bool operator==(const FirmwareInfo&) const = default;
};
FirmwareInfo parse_firmware_info(std::span<const uint8_t, OTA_TRAILER_LEN> trailer);

// Checks the request, records it for the slave, puts the hand into its update mode, closes
// the context's port and reopens it for the road the configured firmware selects, starts the
// road's tasks on the calling coroutine's executor and sends the first request. Returns when
// the update has been started; a broken invariant (RS485Protobuf) throws Panic.
Task<void> start_dfu(ModbusCtx& ctx, uint8_t slave_id, const std::string& dfu_file_path, uint64_t wait_secs,
                     std::function<void(DfuState)> state_callback, std::function<void(float)> progress_callback);

// The operation: start_dfu in the operation frame, failures labelled "Error starting DFU: ".
Task<void> start_dfu_operation(SharedModbusCtx shared, uint8_t slave_id, std::string dfu_file_path,
                               uint64_t wait_secs, std::function<void(DfuState)> state_callback,
                               std::function<void(float)> progress_callback);

// Writes one whole frame under the write half's lock; a failure is logged and dropped.
asio::awaitable<void> write_to_serial(SharedSerialHalf writer, std::vector<uint8_t> bytes);

}  // namespace dvr::zorel
