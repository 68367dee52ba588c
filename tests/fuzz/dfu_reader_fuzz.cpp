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

#include "../cpp/support/dfu_reads.hpp"
#include "proto/zorel/dfu_cmd_builder.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using dvr::testing::DfuReads;

// Read ends for reads of the given sizes, used in turn, over `length` bytes.
std::vector<std::size_t> cuts_of(const std::vector<std::size_t>& sizes, std::size_t length) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0, at = sizes[0]; at < length; at += sizes[++i % sizes.size()]) cuts.push_back(at);
  return cuts;
}

DfuReads read_all(std::span<const uint8_t> stream, const std::vector<std::size_t>& sizes) {
  DfuReads out = dvr::testing::read_dfu_stream(stream, cuts_of(sizes, stream.size()));
  // The longest frame less one byte waits: 0xA5, id, LEN 64, 64 bytes, no checksum yet.
  if (out.most_kept >= 68) std::abort();
  return out;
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
  const DfuReads whole = read_all(stream, {stream.size() + 1});
  const DfuReads cut = read_all(stream, sizes);
  if (cut.items != whole.items || cut.skipped != whole.skipped || cut.left != whole.left) std::abort();
  const std::vector<Bytes> frames = whole.frames();
  for (const Bytes& f : frames) check_frame(f);

  // The same frames behind stray bytes: zero, one or two bytes of any value before each
  // (longer runs can be made to read as a frame that swallows the answer's start).
  Bytes noisy;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t stray = i % 3;
    for (std::size_t k = 0; k < stray && !stream.empty(); ++k) noisy.push_back(stream[(i * 7 + k) % stream.size()]);
    noisy.insert(noisy.end(), frames[i].begin(), frames[i].end());
  }
  const DfuReads again = read_all(noisy, sizes);
  if (again.frames() != frames || again.left != 0) std::abort();
  return 0;
}
