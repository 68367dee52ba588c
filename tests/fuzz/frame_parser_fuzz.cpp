// libFuzzer target: the streaming frame parser must find the same frames whatever the
// chunking, keep its buffer within bounds and never read outside it.
//
// Input: byte 0 picks the parser's device type, byte 1 the number of chunk sizes (1 to 8,
// low three bits) and their unit (bit 7: KiB, else bytes), the next bytes the sizes (1 to
// 256 units each, used in turn), the rest is the byte stream. Streams and chunks may exceed
// the buffer: chunks larger than the room left are taken in slices.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "proto/frame_parser.hpp"
#include "utils/log.hpp"

namespace {

using dvr::proto::Frame;
using dvr::proto::FrameParser;
using dvr::proto::MsgType;

// Formats every record (so the log arguments are evaluated) and throws it away.
struct NullLogger : dvr::log::Logger {
  bool enabled(dvr::log::Level, std::string_view) const override { return true; }
  void log(const dvr::log::Record& r) override { sink += r.message.size(); }
  void flush() override {}
  std::size_t sink = 0;
};

struct Accepted {
  uint8_t source, destination;
  std::vector<uint8_t> payload;
  bool operator==(const Accepted&) const = default;
};

// Accepts frames the way a decoder would, refusing those whose source is their destination
// so that the resynchronisation behind a refused frame is exercised as well.
struct Collect {
  std::vector<Accepted> frames;
  bool operator()(const Frame& f) {
    if (f.source == f.destination) return false;
    frames.push_back({f.source, f.destination, {f.payload.begin(), f.payload.end()}});
    return true;
  }
};

void check_state(const FrameParser& p) {
  const auto buffered = p.buffered();
  if (buffered.size() > dvr::proto::BUFFER_MAX_SIZE) std::abort();
  if (p.expected_len() != 0) {
    // Waiting for the rest of a frame: the buffer starts with the prefix and is shorter.
    const auto prefix = p.config().header_prefix();
    if (buffered.size() >= p.expected_len()) std::abort();
    if (buffered.size() < prefix.size() || std::memcmp(buffered.data(), prefix.data(), prefix.size()) != 0) std::abort();
  }
}

constexpr MsgType kTypes[] = {MsgType::Ulo, MsgType::Zorel, MsgType::Calverin, MsgType::PaxLum, MsgType::Nuvrel, MsgType::Tessarn};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool installed = [] {
    dvr::log::set_logger(std::make_unique<NullLogger>());
    return true;
  }();
  (void)installed;
  // Every record is formatted for inputs of a few frames. Long streams run without records:
  // their byte lists (a frame's bytes, a whole dropped buffer) would cost most of the run.
  dvr::log::set_max_level(size <= 8192 ? dvr::log::LevelFilter::Trace : dvr::log::LevelFilter::Off);

  if (size < 2) return 0;
  const MsgType type = kTypes[data[0] % std::size(kTypes)];
  const std::size_t n_sizes = data[1] % 8 + 1;
  const std::size_t unit = data[1] & 0x80 ? 1024 : 1;
  if (size < 2 + n_sizes) return 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < n_sizes; ++i) sizes.push_back((std::size_t{data[2 + i]} + 1) * unit);
  const std::span<const uint8_t> stream(data + 2 + n_sizes, size - 2 - n_sizes);

  FrameParser whole(type);
  Collect whole_frames;
  if (!stream.empty()) whole.receive_data(stream, whole_frames);
  check_state(whole);

  FrameParser chunked(type);
  Collect chunked_frames;
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size(); ++i) {
    const std::size_t len = std::min(sizes[i % sizes.size()], stream.size() - at);
    // A copy taken mid-stream continues exactly where the original stands.
    if (i == 1) {
      FrameParser copy(chunked);
      Collect copy_frames = chunked_frames;
      copy.receive_data(stream.subspan(at), copy_frames);
      if (copy_frames.frames != whole_frames.frames) std::abort();
    }
    chunked.receive_data(stream.subspan(at, len), chunked_frames);
    check_state(chunked);
    at += len;
  }
  if (chunked_frames.frames != whole_frames.frames) std::abort();
  return 0;
}
