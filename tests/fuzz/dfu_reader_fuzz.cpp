// libFuzzer target: the DFU frame reader must cut the same items out of a byte stream however
// the reads split it, also when the line goes quiet at its end; keep what it buffers small;
// hand out only frames that decode; and find the same answers again behind stray bytes of
// every kind a line can put before an answer. And the answer decoder must give, for the frames
// handed out and for the raw stream read as one unit, what a plain reading of the frame's bytes
// gives: the failure of the first check that fails, or the answer's values.
//
// Input: byte 0 gives the number of read sizes (1 to 8, low three bits), the next bytes the
// sizes (1 to 256 each, used in turn); the rest is the byte stream. The stray bytes put before
// each answer found in it are made from the stream's bytes too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "../cpp/support/dfu_reads.hpp"
#include "proto/zorel/dfu_cmd_builder.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using dvr::testing::DfuReads;
namespace dfu = dvr::proto::zorel;

// Read ends for reads of the given sizes, used in turn, over `length` bytes.
std::vector<std::size_t> cuts_of(const std::vector<std::size_t>& sizes, std::size_t length) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0, at = sizes[0]; at < length; at += sizes[++i % sizes.size()]) cuts.push_back(at);
  return cuts;
}

void check_kept(const DfuReads& out) {
  // The longest frame less one byte waits: 0xA5, id, LEN 64, 64 bytes, no checksum yet.
  if (out.most_kept >= 68) std::abort();
}

DfuReads read_all(std::span<const uint8_t> stream, const std::vector<std::size_t>& sizes, bool quiet) {
  DfuReads out = dvr::testing::read_dfu_stream(stream, cuts_of(sizes, stream.size()), quiet);
  check_kept(out);
  if (quiet && out.left != 0) std::abort();  // a quiet line leaves nothing waiting
  return out;
}

// What the decoder must answer for `unit`, read from its bytes alone: 0xA5, the device id,
// LEN, the command and LEN - 1 data bytes, then the low byte of the sum of all of them.
std::expected<dfu::DfuResponse, std::string> read_answer(std::span<const uint8_t> u) {
  if (u.size() < 4) return std::unexpected("Response too short");
  if (u[0] != 0xA5) return std::unexpected("Invalid frame header");
  const std::size_t len = u[2];
  if (u.size() != len + 4) return std::unexpected("Length mismatch");
  unsigned sum = 0;
  for (std::size_t i = 0; i < len + 3; ++i) sum += u[i];
  if ((sum & 0xFF) != u[len + 3]) return std::unexpected("Checksum mismatch");
  if (len == 0) return std::unexpected("No data in response");
  const uint8_t device = u[1];
  const std::span<const uint8_t> d = u.subspan(4, len - 1);
  auto version = [](std::span<const uint8_t> v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
  };
  switch (u[3]) {
    case 0xF0:
      if (d.size() < 6) return std::unexpected("Invalid device info response");
      return dfu::DfuDeviceInfo{device, version(d.first(3)), version(d.subspan(3, 3))};
    case 0xF1:
      if (d.empty()) return std::unexpected("Invalid start upgrade response");
      return dfu::DfuStartUpgrade{device, d[0]};
    case 0xF2:
      if (d.size() < 3) return std::unexpected("Invalid transfer data response");
      return dfu::DfuTransferData{device, uint32_t{d[0]} * 65536 + uint32_t{d[1]} * 256 + d[2]};
    case 0xF3:
      if (d.empty()) return std::unexpected("Invalid transfer done response");
      return dfu::DfuTransferDone{device, d[0]};
    case 0xF4:
      if (d.empty()) return std::unexpected("Invalid exit upgrade response");
      return dfu::DfuExitUpgrade{device, d[0]};
    default:
      return std::unexpected("Unknown command type");
  }
}

void check_answer(std::span<const uint8_t> unit) {
  if (dfu::parse_dfu_response(unit) != read_answer(unit)) std::abort();
}

// A frame the reader hands out is whole and can start an answer: it decodes, to its values.
void check_frame(const Bytes& f) {
  if (f.size() < 4 || f[0] != dfu::DFU_FRAME_HEADER || f[2] > dfu::DFU_MAX_PAYLOAD || f.size() != std::size_t{f[2]} + 4)
    std::abort();
  if (!dfu::parse_dfu_response(f)) std::abort();
  check_answer(f);
}

// The stream's bytes, in turn, as the material of the stray bytes.
struct Source {
  std::span<const uint8_t> bytes;
  std::size_t at = 0;
  uint8_t next() { return bytes.empty() ? 0 : bytes[at++ % bytes.size()]; }
};

// A stray byte that cannot start a frame.
uint8_t not_header(uint8_t b) { return b == dfu::DFU_FRAME_HEADER ? 0 : b; }

// LEN of the shortest answer to each command F0..F4: Device Info carries at least six data
// bytes, the others one or three.
constexpr uint8_t kShortestLen[5] = {7, 2, 4, 2, 2};

// Stray bytes that can come before `frame` on a line that goes quiet after it, of the kinds
// the reader must see through, chained in up to three pieces:
//  0: up to three bytes of any value (too few to hold a header that could swallow the
//     answer: the answer's 0xA5 lands in its LEN or command byte);
//  1: a header without command (LEN 0);
//  2: a header whose LEN is shorter than its command's answer;
//  3: a plausible header, maybe with some data, that announces more bytes than come before
//     the line goes quiet;
//  4: bytes of any value but 0xA5.
// Bytes of kind 0 are followed by a piece that starts with 0xA5 (or by the answer): two such
// runs together could hold a header whose frame ends, checksum and all, inside the answer.
Bytes strays_before(const Bytes& frame, Source& in) {
  const std::size_t pieces = in.next() % 4;
  std::vector<uint8_t> kinds;
  for (std::size_t i = 0; i < pieces; ++i) {
    uint8_t kind = in.next() % 5;
    if (!kinds.empty() && kinds.back() == 0 && (kind == 0 || kind == 4)) kind = 1;
    kinds.push_back(kind);
  }
  // Built from the last piece to the first: an unfinished header's LEN must reach past
  // everything after it.
  Bytes out;
  std::size_t after = frame.size();
  for (auto kind = kinds.rbegin(); kind != kinds.rend(); ++kind) {
    Bytes piece;
    // Never 0xA5: a stray header's id byte that reads as a header would start a frame of its
    // own, and with the bytes after it (LEN, command, data) could make a whole valid answer
    // that the reader rightly hands out.
    const uint8_t id = not_header(in.next());
    const uint8_t command = static_cast<uint8_t>(0xF0 + in.next() % 5);
    const uint8_t shortest = kShortestLen[command - 0xF0];
    switch (*kind) {
      case 0:
        for (std::size_t n = in.next() % 4; n > 0; --n) piece.push_back(in.next());
        break;
      case 1:
        piece = {dfu::DFU_FRAME_HEADER, id, 0};
        break;
      case 2:
        piece = {dfu::DFU_FRAME_HEADER, id, static_cast<uint8_t>(1 + in.next() % (shortest - 1)), command};
        break;
      case 3: {
        const std::size_t data = in.next() % 8;
        // LEN + 4 bytes announced, more than this piece's 4 + data and everything after it.
        const std::size_t least = std::max<std::size_t>(shortest, data + after + 1);
        if (least > dfu::DFU_MAX_PAYLOAD) {
          piece = {dfu::DFU_FRAME_HEADER, id, 0};  // no room for one: a header without command
          break;
        }
        const std::size_t len = least + in.next() % (dfu::DFU_MAX_PAYLOAD - least + 1);
        piece = {dfu::DFU_FRAME_HEADER, id, static_cast<uint8_t>(len), command};
        for (std::size_t k = 0; k < data; ++k) piece.push_back(not_header(in.next()));
        break;
      }
      default:
        for (std::size_t n = in.next() % 9; n > 0; --n) piece.push_back(not_header(in.next()));
    }
    out.insert(out.begin(), piece.begin(), piece.end());
    after += piece.size();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t n_sizes = data[0] % 8 + 1;
  if (size < 1 + n_sizes) return 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < n_sizes; ++i) sizes.push_back(std::size_t{data[1 + i]} + 1);
  const std::span<const uint8_t> stream(data + 1 + n_sizes, size - 1 - n_sizes);
  check_answer(stream);
  if (stream.size() >= 3) check_answer(stream.first(std::min(stream.size(), std::size_t{stream[2]} + 4)));

  // The same items whatever the cuts; and again when the line goes quiet at the end.
  const DfuReads whole = read_all(stream, {stream.size() + 1}, false);
  const DfuReads cut = read_all(stream, sizes, false);
  if (cut.items != whole.items || cut.skipped != whole.skipped || cut.left != whole.left) std::abort();
  const DfuReads whole_quiet = read_all(stream, {stream.size() + 1}, true);
  const DfuReads cut_quiet = read_all(stream, sizes, true);
  if (cut_quiet.items != whole_quiet.items || cut_quiet.skipped != whole_quiet.skipped) std::abort();
  const std::vector<Bytes> frames = whole_quiet.frames();
  for (const Bytes& f : frames) check_frame(f);

  // The same frames behind stray bytes, each answer followed by a quiet line as the hand
  // leaves it (it answers, then waits for the next request). One reader reads them all.
  dfu::DfuFrameReader reader;
  DfuReads again;
  Source in{stream};
  for (const Bytes& frame : frames) {
    Bytes noisy = strays_before(frame, in);
    noisy.insert(noisy.end(), frame.begin(), frame.end());
    dvr::testing::feed_dfu_stream(reader, noisy, cuts_of(sizes, noisy.size()), true, again);
    check_kept(again);
    if (again.left != 0) std::abort();
  }
  if (again.frames() != frames) std::abort();
  return 0;
}
