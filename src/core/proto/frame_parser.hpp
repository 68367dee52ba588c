// The streaming frame parser: cuts a byte stream of any chunking into checked frames.
//
// FrameParser owns the receive buffer and the search/verify/resynchronise machine; it knows
// nothing of payload schemas. Each checked frame of a decodable kind (version-2 frames for a
// Ulo parser, version-0 frames for a Zorel parser) goes to a sink, which decodes and
// publishes it (see proto/msg_parser.hpp) and reports whether it was accepted; frames of
// other kinds are rejected here with a FrameError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "proto/header_config.hpp"
#include "proto/msg_type.hpp"
#include "utils/log.hpp"

namespace dvr::proto {

inline constexpr std::string_view kMsgParserTarget = "do_vereva_riv::proto::msg_parser";

// The receive buffer never holds more than this many bytes.
inline constexpr std::size_t BUFFER_MAX_SIZE = 81920;

// A frame whose length and checksum have been checked. The payload points into the parser's
// buffer and is valid only during the sink call.
struct Frame {
  MsgType parser_type;     // Ulo or Zorel: selects the payload decoder
  uint8_t header_version;  // 2 for Ulo, 0 for Zorel
  uint8_t source;          // source module
  uint8_t destination;     // destination module
  std::span<const uint8_t> payload;
};

// The frame-level faults. Their debug texts are those of the matching variants of the full
// parser error: "UnknownProtoType(Calverin)", "UnsupportedHeaderVersion(Zorel, 3)".
struct FrameError {
  enum class Kind : uint8_t { UnknownProtoType, UnsupportedHeaderVersion };
  Kind kind;
  MsgType type;
  uint8_t version = 0;  // UnsupportedHeaderVersion only
};

// Logs a rejected frame's error record: "Failed to parse message, error: " and the error's
// debug text (its fmt "{}" form). The message parser logs decoder errors through it too.
template <class E>
void log_parse_failure(const E& error) {
  DVR_ERROR(kMsgParserTarget, "Failed to parse message, error: {}", error);
}

// A non-owning reference to `bool(const Frame&)`: true when the frame was accepted (it is
// then consumed), false when it was rejected (the sink has logged why; the parser
// resynchronises behind the frame's prefix).
class FrameSink {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FrameSink>)
  FrameSink(F& fn)  // NOLINT: implicit on purpose, like a function reference
      : ctx_(const_cast<void*>(static_cast<const void*>(std::addressof(fn)))),
        call_([](void* ctx, const Frame& f) -> bool { return (*static_cast<F*>(ctx))(f); }) {}

  bool operator()(const Frame& frame) const { return call_(ctx_, frame); }

 private:
  void* ctx_;
  bool (*call_)(void*, const Frame&);
};

class FrameParser {
 public:
  // Derives the header configuration of `type` and logs it at debug level.
  explicit FrameParser(MsgType type);

  // A copy starts with the bytes buffered at the moment of copying and parses on its own.
  FrameParser(const FrameParser& other);
  FrameParser& operator=(const FrameParser& other);
  FrameParser(FrameParser&& other) noexcept;
  FrameParser& operator=(FrameParser&& other) noexcept;
  ~FrameParser();

  // Appends a chunk and hands every frame that is now complete to `sink`, in stream order.
  // A chunk of any length is taken: one larger than the room left in the buffer goes in
  // slices, each parsed before the next. Faults are logged and their bytes dropped; nothing
  // is reported to the caller. Not thread-safe: each user serialises its own calls.
  void receive_data(std::span<const uint8_t> chunk, FrameSink sink);

  template <class F>
  void receive_data(std::span<const uint8_t> chunk, F&& sink) {
    receive_data(chunk, FrameSink(sink));
  }

  MsgType parser_type() const { return parser_type_; }
  const HeaderConfig& config() const { return config_; }
  // The bytes not yet consumed.
  std::span<const uint8_t> buffered() const { return {buffer_.data() + head_, buffer_.size() - head_}; }
  // Total length of the frame that starts the buffer once its header has been read; else 0.
  std::size_t expected_len() const { return expected_len_; }

 private:
  std::size_t count() const { return buffer_.size() - head_; }
  const uint8_t* data() const { return buffer_.data() + head_; }
  void append(std::span<const uint8_t> bytes);
  void parse(FrameSink& sink);
  bool resync();
  void drop_front(std::size_t n);
  void clear();
  void unpoison_buffer();
  void poison_outside_live();
  std::size_t find_prefix(std::size_t from) const;
  std::size_t partial_prefix_tail() const;
  bool handle_frame(FrameSink& sink);

  MsgType parser_type_;
  HeaderConfig config_;
  // Consumed bytes are skipped by advancing `head_`; the live bytes move to the front once per
  // chunk, so a chunk holding thousands of frames costs one move, not one per frame.
  std::vector<uint8_t> buffer_;
  std::size_t head_ = 0;
  std::size_t expected_len_ = 0;
  std::size_t pad_len_ = 0;
};

}  // namespace dvr::proto

template <>
struct fmt::formatter<dvr::proto::FrameError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const dvr::proto::FrameError& e, Ctx& ctx) const {
    using Kind = dvr::proto::FrameError::Kind;
    if (e.kind == Kind::UnknownProtoType)
      return fmt::format_to(ctx.out(), "UnknownProtoType({})", dvr::proto::msg_type_name(e.type));
    return fmt::format_to(ctx.out(), "UnsupportedHeaderVersion({}, {})", dvr::proto::msg_type_name(e.type), e.version);
  }
};
