// libFuzzer target: the DFU frame reader must cut the same items out of a byte stream however
// the reads split it, keep what it buffers small, hand out only frames whose LEN, command and
// checksum hold, and find the same answers again when stray bytes come before each of them.
//
// Input: byte 0 gives the number of read sizes (1 to 8, low three bits), the next bytes the
// sizes (1 to 256 each, used in turn); the rest is the byte stream. The stray bytes put before
// each answer found in it are taken from the stream too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "proto/zorel/dfu_cmd_builder.hpp"

namespace {

using dvr::proto::zorel::DfuFrameItem;
using dvr::proto::zorel::DfuFrameReader;
using Bytes = std::vector<uint8_t>;

struct ReadOut {
  std::vector<DfuFrameItem> items;
  std::size_t skipped = 0;
  std::size_t left = 0;
};

// Feeds `stream` in reads of the given sizes, taking every item after each read.
ReadOut read_all(std::span<const uint8_t> stream, const std::vector<std::size_t>& sizes) {
  DfuFrameReader reader;
  ReadOut out;
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], stream.size() - at);
    reader.feed(stream.subspan(at, n));
    at += n;
    while (auto item = reader.next()) out.items.push_back(std::move(*item));
    out.skipped += reader.take_skipped();
    // The longest frame less one byte waits: 0xA5, id, LEN 64, 64 bytes, no checksum yet.
    if (reader.buffered() >= 68) std::abort();
  }
  out.left = reader.buffered();
  return out;
}

std::vector<Bytes> frames_of(const ReadOut& out) {
  std::vector<Bytes> frames;
  for (const auto& item : out.items)
    if (item) frames.push_back(*item);
  return frames;
}

// A frame the reader hands out is whole: what parse_dfu_response then finds wrong with it can
// only be its content.
void check_frame(const Bytes& f) {
  if (f.size() < 4 || f[0] != dvr::proto::zorel::DFU_FRAME_HEADER || f[2] > dvr::proto::zorel::DFU_MAX_PAYLOAD ||
      f.size() != std::size_t{f[2]} + 4)
    std::abort();
  auto parsed = dvr::proto::zorel::parse_dfu_response(f);
  if (!parsed && (parsed.error() == "Checksum mismatch" || parsed.error() == "Length mismatch" ||
                  parsed.error() == "Unknown command type"))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t n_sizes = data[0] % 8 + 1;
  if (size < 1 + n_sizes) return 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < n_sizes; ++i) sizes.push_back(std::size_t{data[1 + i]} + 1);
  const std::span<const uint8_t> stream(data + 1 + n_sizes, size - 1 - n_sizes);

  // The same items whatever the cuts.
  const ReadOut whole = read_all(stream, {stream.size() + 1});
  const ReadOut cut = read_all(stream, sizes);
  if (cut.items != whole.items || cut.skipped != whole.skipped || cut.left != whole.left) std::abort();
  const std::vector<Bytes> frames = frames_of(whole);
  for (const Bytes& f : frames) check_frame(f);

  // The same frames behind stray bytes: zero, one or two bytes of any value before each
  // (longer runs can be made to read as a frame that swallows the answer's start).
  Bytes noisy;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t stray = i % 3;
    for (std::size_t k = 0; k < stray && !stream.empty(); ++k) noisy.push_back(stream[(i * 7 + k) % stream.size()]);
    noisy.insert(noisy.end(), frames[i].begin(), frames[i].end());
  }
  const ReadOut again = read_all(noisy, sizes);
  if (frames_of(again) != frames || again.left != 0) std::abort();
  return 0;
}
