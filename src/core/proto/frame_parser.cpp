// Search, length, checksum and resynchronisation steps of the streaming frame parser.
//
// States per frame: searching (expected_len_ == 0), waiting for the rest of a frame whose
// length is known (expected_len_ > count), and handling a complete frame. Between calls
// either expected_len_ is 0 or the buffer starts with the prefix and holds fewer than
// expected_len_ bytes.
//
// Two rules keep every frame of the stream found whatever the chunking: a prefix whose header
// is not complete yet is waited for (also after skipped noise), and bytes at the end of the
// buffer that could be the start of a prefix are kept when the rest is dropped.
#include "proto/frame_parser.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define DVR_FRAME_PARSER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DVR_FRAME_PARSER_ASAN 1
#endif
#endif
#ifdef DVR_FRAME_PARSER_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "utils/byte_list.hpp"
#include "utils/crc.hpp"

namespace dvr::proto {
namespace {

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

uint16_t read_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint16_t read_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t read_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

FrameParser::FrameParser(MsgType type) : parser_type_(type), config_(parser_header_config(type)) {
  buffer_.reserve(BUFFER_MAX_SIZE);
  DVR_DEBUG(kMsgParserTarget, "ParserType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}",
            msg_type_name(type), config_.project_id, config_.header_version, utils::hex_list(config_.header_prefix()));
}

FrameParser::FrameParser(const FrameParser& other)
    : parser_type_(other.parser_type_),
      config_(other.config_),
      expected_len_(other.expected_len_),
      pad_len_(other.pad_len_) {
  buffer_.reserve(BUFFER_MAX_SIZE);
  const auto live = other.buffered();
  buffer_.assign(live.begin(), live.end());
  poison_outside_live();
}

FrameParser::FrameParser(FrameParser&& other) noexcept
    : parser_type_(other.parser_type_),
      config_(other.config_),
      buffer_(std::move(other.buffer_)),
      head_(std::exchange(other.head_, 0)),
      expected_len_(std::exchange(other.expected_len_, 0)),
      pad_len_(std::exchange(other.pad_len_, 0)) {
  other.buffer_.clear();
}

FrameParser& FrameParser::operator=(FrameParser&& other) noexcept {
  if (this != &other) {
    unpoison_buffer();
    parser_type_ = other.parser_type_;
    config_ = other.config_;
    buffer_ = std::move(other.buffer_);
    other.buffer_.clear();
    head_ = std::exchange(other.head_, 0);
    expected_len_ = std::exchange(other.expected_len_, 0);
    pad_len_ = std::exchange(other.pad_len_, 0);
  }
  return *this;
}

FrameParser::~FrameParser() { unpoison_buffer(); }

FrameParser& FrameParser::operator=(const FrameParser& other) {
  if (this != &other) {
    FrameParser copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void FrameParser::receive_data(std::span<const uint8_t> chunk, FrameSink sink) {
  if (chunk.empty()) {
    DVR_ERROR(kMsgParserTarget, "Data should not be empty");
    return;
  }
  // A chunk that does not fit beside the buffered bytes is taken in slices that do, each
  // parsed before the next: parsing consumes the frames and drops the noise, so how the bytes
  // were cut never costs a frame. The largest frame (65548 bytes) always fits.
  while (!chunk.empty()) {
    if (count() == BUFFER_MAX_SIZE) {
      // Parsing left a full buffer: its bytes cannot become a frame. Not reached with the
      // frame lengths that a 16-bit length field allows; kept as the buffer's last bound.
      DVR_ERROR(kMsgParserTarget, "Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
                BUFFER_MAX_SIZE, count(), chunk.size());
      clear();
    }
    const std::size_t take = std::min(chunk.size(), BUFFER_MAX_SIZE - count());
    append(chunk.first(take));
    chunk = chunk.subspan(take);
    parse(sink);
  }
}

void FrameParser::append(std::span<const uint8_t> bytes) {
  unpoison_buffer();
  if (head_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  poison_outside_live();
}

void FrameParser::parse(FrameSink& sink) {
  const std::size_t prefix_len = config_.prefix_len;
  const std::size_t header_len = config_.header_len;
  // Bytes needed before the length field can be read: the whole header, and for the
  // header-less Tessarn configuration at least the prefix and the 16-bit length at offset 6.
  const std::size_t length_end = config_.header_version == 0 ? 8 : prefix_len + 2;
  const std::size_t header_need = std::max(header_len, length_end);
  const std::size_t wait_len = std::max(header_len, prefix_len);

  for (;;) {
    if (count() <= wait_len) {
      DVR_TRACE(kMsgParserTarget, "Buffer length: {}", count());
      return;
    }
    if (expected_len_ == 0) {
      const std::size_t at = find_prefix(0);
      if (at == kNotFound) {
        const std::size_t keep = partial_prefix_tail();
        DVR_WARN(kMsgParserTarget, "Proto header is mismatch, drop the message, buffer: {}",
                 utils::hex02_list({data(), count() - keep}));
        DVR_WARN(kMsgParserTarget, "header_prefix: {}", utils::dec_list(config_.header_prefix()));
        drop_front(count() - keep);
        return;
      }
      if (at > 0) {
        DVR_WARN(kMsgParserTarget, "Found header at index: {}, unexpected_data: {}", at, utils::dec_list({data(), at}));
        drop_front(at);
      }
      if (count() < header_need) {
        // The header is split across reads: wait for its rest.
        DVR_TRACE(kMsgParserTarget, "Buffer length: {}", count());
        return;
      }
      if (config_.header_version == 0) {
        const std::size_t payload_len = read_be16(data() + 6);
        pad_len_ = (4 - (header_len + payload_len) % 4) % 4;
        expected_len_ = header_len + payload_len + pad_len_ + 4;
      } else {
        pad_len_ = 0;
        expected_len_ = header_len + read_le16(data() + prefix_len) + 2;
      }
    }
    if (expected_len_ > count()) {
      DVR_TRACE(kMsgParserTarget, "Expected length: {}, buffer length: {}", expected_len_, count());
      return;
    }
    if (handle_frame(sink)) {
      drop_front(expected_len_);
      expected_len_ = 0;
      pad_len_ = 0;
      if (find_prefix(0) == kNotFound) return;  // leftovers wait for the next chunk
    } else if (!resync()) {
      return;
    }
    DVR_TRACE(kMsgParserTarget, "parsing next message");
  }
}

bool FrameParser::handle_frame(FrameSink& sink) {
  const uint8_t* f = data();
  const std::size_t n = expected_len_;
  const std::size_t header_len = config_.header_len;
  const uint8_t version = config_.header_version;
  const std::span<const uint8_t> frame{f, n};

  std::size_t crc_len;
  if (version == 0) {
    crc_len = 4;
    const uint32_t expected = read_be32(f + n - 4);
    const uint32_t calculated = utils::crc32_words({f, n - 4});
    if (expected != calculated) {
      DVR_ERROR(kMsgParserTarget, "CRC32 verification failed, expected: {:08X}, calculated: {:08X}", expected, calculated);
      DVR_ERROR(kMsgParserTarget, "CRC verification failed");
      return false;
    }
  } else {
    crc_len = 2;
    const uint16_t expected = read_le16(f + n - 2);
    const uint16_t calculated = utils::crc16_modbus({f, n - 2});
    if (expected != calculated) {
      DVR_ERROR(kMsgParserTarget, "CRC16 verification failed, expected: {:04X}, calculated: {:04X}, expected_length: {}, buffer: {}",
                expected, calculated, n, utils::hex02_list(frame));
      DVR_ERROR(kMsgParserTarget, "CRC verification failed");
      return false;
    }
  }
  DVR_TRACE(kMsgParserTarget, "CRC verification passed, buffer: {}", utils::hex02_list(frame));

  // header_len <= payload end always holds: the payload is the announced length.
  const std::span<const uint8_t> payload{f + header_len, n - pad_len_ - crc_len - header_len};
  FrameError error{FrameError::Kind::UnknownProtoType, parser_type_};
  switch (version) {
    case 2: {
      const uint8_t source = f[header_len - 3];
      const uint8_t destination = f[header_len - 2];  // header_len - 1 is the reserved byte
      DVR_TRACE(kMsgParserTarget, "Source module: {}, Destination module: {}, payload: {}", source, destination,
                utils::dec_list(payload));
      if (parser_type_ == MsgType::Ulo) return sink(Frame{parser_type_, version, source, destination, payload});
      break;
    }
    case 0:
      // Version 0 puts the destination before the source. The header-less Tessarn
      // configuration has no module bytes and no decoder: its frames are rejected unread.
      if (header_len >= 4) {
        const uint8_t destination = f[header_len - 4];
        const uint8_t source = f[header_len - 3];
        DVR_TRACE(kMsgParserTarget, "Source module: {}, Destination module: {}, payload: {}, payload_len={}", source,
                  destination, utils::dec_list(payload), payload.size());
        if (parser_type_ == MsgType::Zorel) return sink(Frame{parser_type_, version, source, destination, payload});
      }
      break;
    case 1:
      break;
    default:
      error = FrameError{FrameError::Kind::UnsupportedHeaderVersion, parser_type_, version};
      break;
  }
  log_parse_failure(error);
  return false;
}

bool FrameParser::resync() {
  // Skip the rejected frame's prefix only: a frame that starts inside the rejected one is
  // still found.
  drop_front(std::min(config_.prefix_len, count()));
  expected_len_ = 0;
  pad_len_ = 0;
  const std::size_t at = find_prefix(0);
  if (at == kNotFound) {
    drop_front(count() - partial_prefix_tail());
    return false;
  }
  drop_front(at);
  return true;
}

std::size_t FrameParser::find_prefix(std::size_t from) const {
  const std::size_t p = config_.prefix_len;
  const std::size_t n = count();
  if (n < p) return kNotFound;
  const uint8_t* base = data();
  const uint8_t first = config_.prefix[0];
  std::size_t i = from;
  while (i + p <= n) {
    const void* hit = std::memchr(base + i, first, n - p + 1 - i);
    if (hit == nullptr) return kNotFound;
    i = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - base);
    if (std::memcmp(base + i, config_.prefix, p) == 0) return i;
    ++i;
  }
  return kNotFound;
}

std::size_t FrameParser::partial_prefix_tail() const {
  const std::size_t n = count();
  const uint8_t* base = data();
  for (std::size_t k = std::min(config_.prefix_len - 1, n); k > 0; --k)
    if (std::memcmp(base + n - k, config_.prefix, k) == 0) return k;
  return 0;
}

void FrameParser::drop_front(std::size_t n) {
  head_ += n;
  if (head_ >= buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  }
  poison_outside_live();
}

void FrameParser::clear() {
  buffer_.clear();
  head_ = 0;
  expected_len_ = 0;
  pad_len_ = 0;
  poison_outside_live();
}

// Under AddressSanitizer the consumed front and the spare capacity of the buffer are
// poisoned, so that a read outside the live bytes is reported even though it stays inside
// the allocation. Everything is unpoisoned before the vector itself touches its storage.
void FrameParser::unpoison_buffer() {
#ifdef DVR_FRAME_PARSER_ASAN
  if (buffer_.capacity() > 0) ASAN_UNPOISON_MEMORY_REGION(buffer_.data(), buffer_.capacity());
#endif
}

void FrameParser::poison_outside_live() {
#ifdef DVR_FRAME_PARSER_ASAN
  if (buffer_.capacity() == 0) return;
  unpoison_buffer();
  ASAN_POISON_MEMORY_REGION(buffer_.data(), head_);
  ASAN_POISON_MEMORY_REGION(buffer_.data() + buffer_.size(), buffer_.capacity() - buffer_.size());
#endif
}

}  // namespace dvr::proto
