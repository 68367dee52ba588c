// DFU command frames of V2 hands: building, checking and decoding, and the image CRC-32.
#include "proto/zorel/dfu_cmd_builder.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "utils/crc.hpp"
#include "utils/error.hpp"

namespace dvr::proto::zorel {

namespace {

// The start key is assembled at run time (mask XOR masked key) rather than kept as one
// literal. These two constants are placeholders: the hand's own key goes here.
constexpr std::array<uint8_t, 3> kKeyMask{0x5C, 0xA3, 0x71};
constexpr std::array<uint8_t, 3> kMaskedKey{0x0E, 0xF1, 0x33};

constexpr const char* kChecksumMismatch = "Checksum mismatch";
constexpr const char* kNoData = "No data in response";
constexpr const char* kUnknownCommand = "Unknown command type";

// What each answer carries: Device Info at least its two versions (more may follow), the
// others a fixed count. A shorter answer fails with the command's own text.
struct AnswerShape {
  uint8_t command;
  std::size_t min_data;
  const char* too_short;
};
constexpr AnswerShape kAnswerShapes[] = {
    {static_cast<uint8_t>(DfuCommand::DeviceInfo), 6, "Invalid device info response"},
    {static_cast<uint8_t>(DfuCommand::StartUpgrade), 1, "Invalid start upgrade response"},
    {static_cast<uint8_t>(DfuCommand::TransferData), 3, "Invalid transfer data response"},
    {static_cast<uint8_t>(DfuCommand::TransferDone), 1, "Invalid transfer done response"},
    {static_cast<uint8_t>(DfuCommand::ExitUpgrade), 1, "Invalid exit upgrade response"},
};

// The shape of the answer to `command`; nothing for a byte that is no DFU command.
const AnswerShape* answer_shape(uint8_t command) {
  for (const AnswerShape& shape : kAnswerShapes)
    if (shape.command == command) return &shape;
  return nullptr;
}

uint8_t checksum(std::span<const uint8_t> bytes) {
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  return static_cast<uint8_t>(sum & 0xFF);
}

void put_u24(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

std::string version_text(std::span<const uint8_t> three) {
  return fmt::format("{}.{}.{}", three[0], three[1], three[2]);
}

}  // namespace

std::array<uint8_t, 3> dfu_start_key() {
  std::array<uint8_t, 3> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = kKeyMask[i] ^ kMaskedKey[i];
  return key;
}

std::vector<uint8_t> build_dfu_frame(DfuCommand command, std::span<const uint8_t> data, uint8_t device_id) {
  if (data.size() + 1 > DFU_MAX_PAYLOAD) panic("DATA length exceeds 64 bytes");
  std::vector<uint8_t> frame;
  frame.reserve(data.size() + 5);
  frame.push_back(DFU_FRAME_HEADER);
  frame.push_back(device_id);
  frame.push_back(static_cast<uint8_t>(data.size() + 1));
  frame.push_back(static_cast<uint8_t>(command));
  frame.insert(frame.end(), data.begin(), data.end());
  frame.push_back(checksum(frame));
  return frame;
}

std::vector<uint8_t> build_device_info_frame(uint8_t device_id) {
  return build_dfu_frame(DfuCommand::DeviceInfo, {}, device_id);
}

std::vector<uint8_t> build_start_upgrade_frame(uint8_t device_id, uint64_t image_size) {
  std::vector<uint8_t> data;
  put_u24(data, static_cast<uint32_t>(image_size & 0xFFFFFF));
  const auto key = dfu_start_key();
  data.insert(data.end(), key.begin(), key.end());
  return build_dfu_frame(DfuCommand::StartUpgrade, data, device_id);
}

std::vector<uint8_t> build_transfer_data_frame(uint8_t device_id, uint32_t offset, std::span<const uint8_t> chunk) {
  std::vector<uint8_t> data;
  data.reserve(3 + chunk.size());
  put_u24(data, offset);
  data.insert(data.end(), chunk.begin(), chunk.end());
  return build_dfu_frame(DfuCommand::TransferData, data, device_id);
}

std::vector<uint8_t> build_transfer_done_frame(uint8_t device_id, uint32_t crc) {
  const uint8_t data[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                           static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  return build_dfu_frame(DfuCommand::TransferDone, data, device_id);
}

std::vector<uint8_t> build_exit_upgrade_frame(uint8_t device_id, uint8_t status) {
  const uint8_t data[1] = {status};
  return build_dfu_frame(DfuCommand::ExitUpgrade, data, device_id);
}

uint32_t firmware_crc32(std::span<const uint8_t> image) {
  uint32_t reg = 0xFFFFFFFFu;
  // XORing a word in and shifting 32 times equals feeding its four bytes most significant
  // first through the byte table; the word's most significant byte is the group's last.
  auto feed = [&reg](uint8_t byte) { reg = (reg << 8) ^ utils::CRC32_TABLE[((reg >> 24) ^ byte) & 0xFF]; };
  std::size_t i = 0;
  for (; i + 4 <= image.size(); i += 4) {
    feed(image[i + 3]);
    feed(image[i + 2]);
    feed(image[i + 1]);
    feed(image[i]);
  }
  if (i < image.size()) {
    uint8_t group[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; i + k < image.size(); ++k) group[k] = image[i + k];
    feed(group[3]);
    feed(group[2]);
    feed(group[1]);
    feed(group[0]);
  }
  return reg;
}

std::expected<DfuResponse, std::string> parse_dfu_response(std::span<const uint8_t> unit) {
  const std::size_t n = unit.size();
  if (n < 4) return std::unexpected("Response too short");
  if (unit[0] != DFU_FRAME_HEADER) return std::unexpected("Invalid frame header");
  const std::size_t len = unit[2];
  if (n != len + 4) return std::unexpected("Length mismatch");
  if (checksum(unit.first(len + 3)) != unit[len + 3]) return std::unexpected(kChecksumMismatch);
  if (len == 0) return std::unexpected(kNoData);

  const uint8_t device = unit[1];
  const auto data = unit.subspan(4, len - 1);
  const AnswerShape* shape = answer_shape(unit[3]);
  if (shape == nullptr) return std::unexpected(kUnknownCommand);
  if (data.size() < shape->min_data) return std::unexpected(shape->too_short);
  switch (static_cast<DfuCommand>(unit[3])) {
    case DfuCommand::DeviceInfo:
      return DfuDeviceInfo{device, version_text(data.first(3)), version_text(data.subspan(3, 3))};
    case DfuCommand::StartUpgrade:
      return DfuStartUpgrade{device, data[0]};
    case DfuCommand::TransferData:
      return DfuTransferData{device, (uint32_t{data[0]} << 16) | (uint32_t{data[1]} << 8) | data[2]};
    case DfuCommand::TransferDone:
      return DfuTransferDone{device, data[0]};
    case DfuCommand::ExitUpgrade:
      return DfuExitUpgrade{device, data[0]};
  }
  return std::unexpected(kUnknownCommand);  // not reached: answer_shape knows the five commands
}

void DfuFrameReader::feed(std::span<const uint8_t> bytes) {
  if (head_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  quiet_ = false;
}

std::optional<DfuFrameItem> DfuFrameReader::next() {
  for (;;) {
    const std::size_t n = buffered();
    if (n == 0) return std::nullopt;
    const uint8_t* base = buffer_.data() + head_;
    const auto* header = static_cast<const uint8_t*>(std::memchr(base, DFU_FRAME_HEADER, n));
    if (header == nullptr) {
      drop(n, true);
      return std::nullopt;
    }
    const std::size_t at = static_cast<std::size_t>(header - base);
    drop(at, true);
    const std::size_t have = n - at;
    // Header, device id and LEN; then the command byte.
    if (have < 3) {
      if (give_up_unfinished()) continue;
      return std::nullopt;
    }
    const std::size_t len = header[2];
    if (len > DFU_MAX_PAYLOAD) {
      drop(1, true);  // no frame is that long: a stray 0xA5
      continue;
    }
    const std::size_t length = len + 4;
    // No answer is without a command, nor shorter than its command's answer: such a header
    // is refused at once rather than read as a frame that may swallow the next answer's
    // first bytes.
    if (len == 0) return refuse(length, kNoData);
    if (have < 4) {
      if (give_up_unfinished()) continue;
      return std::nullopt;
    }
    const AnswerShape* shape = answer_shape(header[3]);
    if (shape == nullptr) return refuse(length, kUnknownCommand);
    if (len - 1 < shape->min_data) return refuse(length, shape->too_short);
    if (have < length) {
      if (give_up_unfinished()) continue;
      return std::nullopt;
    }
    if (checksum({header, length - 1}) != header[length - 1]) return refuse(length, kChecksumMismatch);
    std::vector<uint8_t> frame(header, header + length);
    drop(length, false);
    return frame;
  }
}

bool DfuFrameReader::give_up_unfinished() {
  // While more bytes may come, the frame waits for them. Once the line has gone quiet it
  // will never be finished: its 0xA5 was a stray byte, and the search goes on behind it.
  if (!quiet_) return false;
  drop(1, true);
  return true;
}

DfuFrameItem DfuFrameReader::refuse(std::size_t length, const char* reason) {
  drop(1, false);
  refused_rest_ = std::max(refused_rest_, length - 1);
  return std::unexpected(reason);
}

void DfuFrameReader::drop(std::size_t n, bool noise) {
  const std::size_t inside_refused = std::min(n, refused_rest_);
  refused_rest_ -= inside_refused;
  if (noise) skipped_ += n - inside_refused;
  head_ += n;
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  }
}

}  // namespace dvr::proto::zorel
