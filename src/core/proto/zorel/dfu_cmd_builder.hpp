// The byte frames of a V2 hand's firmware update: request builders, answer checks, image CRC.
//
// Frame: 0xA5, device id, LEN, command, LEN - 1 data bytes, checksum. LEN counts the command
// and the data (at most 64); the checksum is the low byte of the sum of every byte before it.
// The same layout serves both directions; there is no escaping, so answers are cut out of
// the byte stream by their header byte and LEN alone.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace dvr::proto::zorel {

inline constexpr uint8_t DFU_FRAME_HEADER = 0xA5;
// LEN is one byte and the hand's buffers hold 64 bytes of command and data.
inline constexpr std::size_t DFU_MAX_PAYLOAD = 64;
// Image bytes in one Transfer Data frame: 64 - command - 3 offset bytes, rounded down to the
// hand's write unit.
inline constexpr std::size_t DFU_DATA_CHUNK = 60;

enum class DfuCommand : uint8_t {
  DeviceInfo = 0xF0,
  StartUpgrade = 0xF1,
  TransferData = 0xF2,
  TransferDone = 0xF3,
  ExitUpgrade = 0xF4,
};

// Exit Upgrade statuses the update sends.
inline constexpr uint8_t DFU_EXIT_LOAD_FAILED = 3;
inline constexpr uint8_t DFU_EXIT_START_REFUSED = 4;

// The key the hand checks in a Start Upgrade request before it accepts an image.
std::array<uint8_t, 3> dfu_start_key();

// A frame of `command` with `data` for `device_id`. Data longer than 63 bytes is a broken
// invariant ("DATA length exceeds 64 bytes").
std::vector<uint8_t> build_dfu_frame(DfuCommand command, std::span<const uint8_t> data, uint8_t device_id);
std::vector<uint8_t> build_device_info_frame(uint8_t device_id);
// Image size as the low 24 bits, big-endian, then the start key.
std::vector<uint8_t> build_start_upgrade_frame(uint8_t device_id, uint64_t image_size);
// Offset as 24 bits big-endian, then the chunk (at most DFU_DATA_CHUNK bytes).
std::vector<uint8_t> build_transfer_data_frame(uint8_t device_id, uint32_t offset, std::span<const uint8_t> chunk);
std::vector<uint8_t> build_transfer_done_frame(uint8_t device_id, uint32_t crc);
std::vector<uint8_t> build_exit_upgrade_frame(uint8_t device_id, uint8_t status);

// CRC-32 of the image as the hand computes it: register 0xFFFFFFFF, each group of 4 bytes
// taken as a little-endian word (a last short group padded with zero bytes) XORed in and
// shifted out MSB first through 0x04C11DB7; no reflection, no final XOR.
uint32_t firmware_crc32(std::span<const uint8_t> image);

// The decoded answers.
struct DfuDeviceInfo {
  uint8_t device_id;
  std::string firmware_version;  // "1.2.3"
  std::string hardware_version;
  bool operator==(const DfuDeviceInfo&) const = default;
};
struct DfuStartUpgrade {
  uint8_t device_id;
  uint8_t status;
  bool operator==(const DfuStartUpgrade&) const = default;
};
struct DfuTransferData {
  uint8_t device_id;
  uint32_t offset;  // the next offset the hand expects
  bool operator==(const DfuTransferData&) const = default;
};
struct DfuTransferDone {
  uint8_t device_id;
  uint8_t status;
  bool operator==(const DfuTransferDone&) const = default;
};
struct DfuExitUpgrade {
  uint8_t device_id;
  uint8_t status;
  bool operator==(const DfuExitUpgrade&) const = default;
};
using DfuResponse = std::variant<DfuDeviceInfo, DfuStartUpgrade, DfuTransferData, DfuTransferDone, DfuExitUpgrade>;

// Checks one frame and decodes it; the first failing check names the fault
// ("Response too short", "Invalid frame header", "Length mismatch", "Checksum mismatch",
// "No data in response", "Invalid ... response", "Unknown command type").
std::expected<DfuResponse, std::string> parse_dfu_response(std::span<const uint8_t> unit);

// What the reader cuts from the stream: a whole frame whose LEN and checksum hold, or a
// refused one, named by the check it failed in parse_dfu_response's words ("Checksum
// mismatch", "No data in response", "Unknown command type", "Invalid ... response").
using DfuFrameItem = std::expected<std::vector<uint8_t>, std::string>;

// Cuts frames out of the bytes read from the port, however the reads split them and whatever
// stray bytes come before them. A frame starts at a 0xA5 whose LEN is at most
// DFU_MAX_PAYLOAD; it is the header and the LEN + 3 bytes after it. A 0xA5 with a larger LEN
// is a stray byte, skipped at once. A header that cannot start an answer is refused as soon
// as it is seen: LEN 0, a command byte that is no DFU command, or a LEN shorter than its
// command's answer (Device Info carries at least six data bytes, the others a fixed count).
// A whole frame whose checksum fails is refused too. A refused frame costs only its 0xA5:
// the search goes on from the next byte, so an answer that starts inside it is still found;
// the rest of the bytes it announced are not counted as skipped. Each decision rests on the
// bytes from the frame's start alone, so the items do not depend on how the bytes were cut,
// and fewer than 68 bytes stay buffered between reads.
//
// A frame whose rest never comes (stray bytes that read as a plausible header: the hand,
// waiting for the next request, sends nothing more) is given up once the line has gone
// quiet: see line_quiet().
class DfuFrameReader {
 public:
  void feed(std::span<const uint8_t> bytes);
  // The next item, or nothing while the bytes at hand do not decide one.
  std::optional<DfuFrameItem> next();
  // The line has gone quiet: no more bytes come for the frame begun in the bytes kept. Until
  // the next feed(), next() drops an unfinished frame's 0xA5 (counted as skipped) and
  // searches on behind it, one byte at a time, so it hands out every item the kept bytes
  // hold and then keeps nothing.
  void line_quiet() { quiet_ = true; }
  // Bytes skipped in search of a header since the last call.
  std::size_t take_skipped() { return std::exchange(skipped_, 0); }
  // Bytes kept for the next call.
  std::size_t buffered() const { return buffer_.size() - head_; }

 private:
  void drop(std::size_t n, bool noise);
  // After line_quiet(): drops the 0xA5 of a frame that will not be finished, and says so.
  bool give_up_unfinished();
  DfuFrameItem refuse(std::size_t length, const char* reason);

  std::vector<uint8_t> buffer_;  // bytes before head_ are consumed
  std::size_t head_ = 0;
  std::size_t skipped_ = 0;
  std::size_t refused_rest_ = 0;  // bytes ahead that belong to the frame refused last
  bool quiet_ = false;            // the line went quiet after the last feed()
};

}  // namespace dvr::proto::zorel
