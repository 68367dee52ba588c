// libFuzzer target: the streaming frame parser must find the same frames whatever the
// chunking, keep its buffer within bounds and never read outside it; and out of frames built
// from the input by encoders apart from the parser (the kit's frame builder; the hand's
// version-0 layout written here), joined with noise and with frames its sink refuses, it must
// hand out exactly the frames built, in order, however the stream is cut.
//
// Input: byte 0 picks the parser's device type, byte 1 the number of chunk sizes (1 to 8,
// low three bits) and their unit (bit 7: KiB, else bytes), the next bytes the sizes (1 to
// 256 units each, used in turn), the rest is the byte stream. Streams and chunks may exceed
// the buffer: chunks larger than the room left are taken in slices. For a kit (Ulo) or hand
// (Zorel) parser the stream is also read as a recipe of frames (see build_stream), whose
// payloads and noise repeat the stream's bytes, so that a short input makes a stream of more
// than twice the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "proto/frame_parser.hpp"
#include "proto/msg_builder.hpp"
#include "utils/crc.hpp"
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

// Parses `stream` in chunks of the given sizes, used in turn, checking the parser's state
// after each.
std::vector<Accepted> parse_in_chunks(MsgType type, std::span<const uint8_t> stream,
                                      const std::vector<std::size_t>& sizes) {
  FrameParser parser(type);
  Collect frames;
  for (std::size_t i = 0, at = 0; at < stream.size(); ++i) {
    const std::size_t len = std::min(sizes[i % sizes.size()], stream.size() - at);
    parser.receive_data(stream.subspan(at, len), frames);
    check_state(parser);
    at += len;
  }
  return frames.frames;
}

// CRC-32/MPEG-2 bit by bit, as its definition reads (0x04C11DB7, register 0xFFFFFFFF, no
// reflection, no final XOR); checked against the published check value below.
uint32_t reference_crc32_mpeg2(std::span<const uint8_t> bytes) {
  uint32_t reg = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    reg ^= uint32_t{b} << 24;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
  }
  return reg;
}

// A hand frame as the hand lays it out: HtWK, destination, source, big-endian payload length,
// payload, zero pad to whole 32-bit words, big-endian CRC-32 of everything before it taken
// word by word (CRC-32/MPEG-2 of each group of four bytes reversed).
std::vector<uint8_t> hand_frame(uint8_t destination, uint8_t source, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f{'H', 't', 'W', 'K', destination, source, static_cast<uint8_t>(payload.size() >> 8),
                         static_cast<uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  while (f.size() % 4 != 0) f.push_back(0);
  std::vector<uint8_t> reversed;
  for (std::size_t i = 0; i < f.size(); i += 4)
    for (std::size_t k = 4; k > 0; --k) reversed.push_back(f[i + k - 1]);
  const uint32_t crc = reference_crc32_mpeg2(reversed);
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(crc >> shift));
  return f;
}

void check_encoders() {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  if (dvr::utils::crc16_modbus(check) != 0x4B37) std::abort();       // CRC-16/MODBUS check value
  if (reference_crc32_mpeg2(check) != 0x0376E6E7u) std::abort();    // CRC-32/MPEG-2 check value
}

// The stream's bytes, in turn.
struct Source {
  std::span<const uint8_t> bytes;
  std::size_t at = 0;
  uint8_t next() {
    const uint8_t b = bytes[at];
    at = at + 1 == bytes.size() ? 0 : at + 1;
    return b;
  }
  void fill(uint8_t* out, std::size_t n) {
    while (n > 0) {
      const std::size_t run = std::min(n, bytes.size() - at);
      std::memcpy(out, bytes.data() + at, run);
      out += run;
      n -= run;
      at = at + run == bytes.size() ? 0 : at + run;
    }
  }
};

// Past twice the parser's buffer.
constexpr std::size_t kBuiltStreamMax = 5 * dvr::proto::BUFFER_MAX_SIZE / 2;

struct Built {
  std::vector<uint8_t> stream;
  std::vector<Accepted> expected;
};

// Reads the stream as a recipe of frames for a kit or hand parser: 4 bytes a frame (flags,
// length low and high byte, destination), at most 24 frames, the stream at most 2.5 times
// the parser's buffer. Flags: bits 0-1 the noise before the frame (none, up to 16, 256 or 4096
// bytes), bit 2 a frame the sink refuses (its source is its destination), bit 3 a payload
// length of 16 bits (else the low byte alone). Payloads and noise repeat the stream's bytes.
//
// The parser cannot tell noise that holds a frame's prefix from a frame's start, and it
// searches a refused frame's bytes behind its prefix: there, every prefix is broken (its first
// byte set to 0), so the frames built are the only ones.
Built build_stream(MsgType type, std::span<const uint8_t> recipe) {
  Built out;
  if ((type != MsgType::Ulo && type != MsgType::Zorel) || recipe.size() < 4) return out;
  static const dvr::proto::MessageBuilder kit_builder(MsgType::Ulo);
  Source fill{recipe};
  std::vector<std::pair<std::size_t, std::size_t>> kept;  // accepted frames: [start, end)
  std::vector<std::size_t> refused_starts;
  for (std::size_t r = 0; r + 4 <= recipe.size() && r / 4 < 24; r += 4) {
    const uint8_t flags = recipe[r];
    static constexpr std::size_t kNoise[] = {0, 16, 256, 4096};
    std::size_t noise = 0;
    if (flags & 3) {
      const std::size_t draw = std::size_t{fill.next()} << 8 | fill.next();
      noise = 1 + draw % kNoise[flags & 3];
    }
    std::size_t length = recipe[r + 1] | (flags & 8 ? recipe[r + 2] << 8 : 0);
    const bool refused = flags & 4;
    uint8_t destination = recipe[r + 3];
    const std::size_t frame_max = length + 16;
    if (out.stream.size() + noise + frame_max > kBuiltStreamMax) break;
    out.stream.resize(out.stream.size() + noise);
    fill.fill(out.stream.data() + out.stream.size() - noise, noise);
    std::vector<uint8_t> payload(length);
    fill.fill(payload.data(), length);
    std::vector<uint8_t> frame;
    uint8_t source;
    if (type == MsgType::Ulo) {
      source = 0x01;  // the builder's: the application
      if (refused) destination = source;
      else if (destination == source) destination = 0x02;
      frame = kit_builder.build_frame(payload, destination);
    } else {
      // A refused frame's header holds no 'H' beyond its first byte, so no prefix starts in
      // the length or module bytes, which are left alone below.
      if (refused) {
        source = destination = destination == 'H' ? 0 : destination;
        if ((length >> 8) == 'H') length ^= 0x100;
        if ((length & 0xFF) == 'H') length ^= 1;
        payload.resize(length, 0);
      } else {
        source = static_cast<uint8_t>(destination + 1);
      }
      frame = hand_frame(destination, source, payload);
    }
    const std::size_t start = out.stream.size();
    out.stream.insert(out.stream.end(), frame.begin(), frame.end());
    if (refused) {
      refused_starts.push_back(start);
    } else {
      kept.push_back({start, out.stream.size()});
      out.expected.push_back({source, destination, payload});
    }
  }
  // Break every prefix outside the accepted frames but at a refused frame's start.
  const dvr::proto::HeaderConfig config = dvr::proto::parser_header_config(type);
  const auto prefix = config.header_prefix();
  std::size_t next_kept = 0, next_refused = 0;
  for (std::size_t p = 0; p + prefix.size() <= out.stream.size(); ++p) {
    const void* hit = std::memchr(out.stream.data() + p, prefix[0], out.stream.size() - p);
    if (hit == nullptr) break;
    p = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - out.stream.data());
    if (p + prefix.size() > out.stream.size()) break;
    while (next_kept < kept.size() && kept[next_kept].second <= p) ++next_kept;
    if (next_kept < kept.size() && kept[next_kept].first <= p) {
      p = kept[next_kept].second - 1;
      continue;
    }
    while (next_refused < refused_starts.size() && refused_starts[next_refused] < p) ++next_refused;
    if (next_refused < refused_starts.size() && refused_starts[next_refused] == p) continue;
    if (std::equal(prefix.begin(), prefix.end(), out.stream.begin() + static_cast<std::ptrdiff_t>(p)))
      out.stream[p] = 0;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool installed = [] {
    dvr::log::set_logger(std::make_unique<NullLogger>());
    check_encoders();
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

  // Exactly the frames built, in the input's chunks (the chunk invariance is checked above).
  const Built built = build_stream(type, stream);
  if (built.stream.empty()) return 0;
  if (built.stream.size() > 8192) dvr::log::set_max_level(dvr::log::LevelFilter::Off);
  if (parse_in_chunks(type, built.stream, sizes) != built.expected) std::abort();
  return 0;
}
