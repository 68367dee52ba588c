// A hand's firmware update: the start over Modbus, the reopened port, and the two roads:
// DFU command frames for V2 hands and protocol-message OTA for V1 hands.
//
// Locks, outermost first: the client's context (held by the operation until start_dfu
// returns), the line's turn (claimed by the operation at the call's place, handed by the
// start to the session, given back when the update ends), the registry (only to find the
// entry), the slave's entry (for the whole start), then a callback's mutex (per report). Once started, an update is one session on a
// strand of its own that owns the reopened port, its reader and the silence timer; it needs
// no lock. No callback blocks: the Python side only queues the report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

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
// The longest pause before reopening the port that a start accepts: one day. Longer ones
// would hold the client's and the slave's locks for as long.
inline constexpr uint64_t DFU_MAX_WAIT_SECS = 86400;
// A start that fails after writing to the hand reads the answers before it closes the port:
// until the line has been quiet this long (the hand answers within milliseconds), and no
// longer than the limit in all, for a line that keeps talking.
inline constexpr std::chrono::milliseconds DFU_ANSWER_WINDOW{300};
inline constexpr std::chrono::milliseconds DFU_ANSWER_LIMIT{2000};
// The bytes of one answer come back to back (68 bytes take 1.5 ms at 460800 bit/s; a USB
// serial adapter holds what it received up to 16 ms): an answer still unfinished after the
// line has been quiet this long never will be. Its first byte was a stray one, and the
// answers behind it are searched for again.
inline constexpr std::chrono::milliseconds DFU_FRAME_QUIET{100};
// How long an update waits for the hand's next answer before it gives up (Aborted): from the
// last request it sent or answer it acted on, whichever came later. Stray bytes on the line,
// or frames that are no answer, do not count: a line that babbles cannot hold the update,
// and with it the line, for ever.
inline constexpr std::chrono::milliseconds DFU_SILENCE_LIMIT{30000};
// DFU_SILENCE_LIMIT, or the tests' shorter one (utils/test_knob.hpp), so tests need not wait
// 30 s.
std::chrono::milliseconds dfu_silence_limit();
// OTA_SEND_DELAY, or the tests' own (utils/test_knob.hpp): a fake hand needs no time to get
// ready.
std::chrono::milliseconds ota_send_delay();

inline constexpr std::string_view kStartDfuLabel = "Error starting DFU: ";

// The firmware information at the end of an OTA image (t0 is the byte at size - 20).
struct FirmwareInfo {
  uint32_t ota_version = 0;  // t10 t11
  uint32_t image_size = 0;   // t16 t17 t2 t3
  uint32_t crc32 = 0;        // t16 t17 t18 t19
  bool operator==(const FirmwareInfo&) const = default;
};
FirmwareInfo parse_firmware_info(std::span<const uint8_t, OTA_TRAILER_LEN> trailer);

// Checks the request, records it for the slave, puts the hand into its update mode, closes
// the context's port and reopens it for the road the configured firmware selects, loads the
// image, sends the first request and leaves the update running as a session on the calling
// coroutine's executor, which takes over the call's turn of the line and holds it to the
// update's end (on a closed port there is none: the start fails at its first request). Returns when the update has been started. A start that fails on the
// way (or throws Panic for RS485Protobuf) puts the slave's state back as it was, unreported,
// and leaves no port of its own open; the update then reports only through the callbacks.
Task<void> start_dfu(CallCtx& ctx, uint8_t slave_id, const std::string& dfu_file_path, uint64_t wait_secs,
                     std::function<void(DfuState)> state_callback, std::function<void(float)> progress_callback);

// The operation: start_dfu in the operation frame, failures labelled "Error starting DFU: ".
Task<void> start_dfu_operation(CallPlaces call, uint8_t slave_id, std::string dfu_file_path,
                               uint64_t wait_secs, std::function<void(DfuState)> state_callback,
                               std::function<void(float)> progress_callback);

}  // namespace dvr::zorel
