// Throughput of the streaming frame parser and of publishing on a broadcast channel.
#include <benchmark/benchmark.h>

#include <vector>

#include "proto/frame_parser.hpp"
#include "proto/msg_builder.hpp"
#include "utils/broadcast.hpp"

namespace {

using dvr::proto::Frame;
using dvr::proto::FrameParser;
using dvr::proto::MsgType;

// Builds a single frame and repeats its bytes, so the result holds whole frames back to back. Zero
// frames gives an empty stream.
std::vector<uint8_t> kit_stream(std::size_t frames, std::size_t payload_len) {
  std::vector<uint8_t> stream;
  const std::vector<uint8_t> payload(payload_len, 0x42);
  const auto frame = dvr::proto::KIT_FRAME_BUILDER().build_frame(payload, 3);
  for (std::size_t i = 0; i < frames; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
  return stream;
}

// A buffer full of small frames handed over in one call.
void BM_ParseOneChunk(benchmark::State& state) {
  const auto stream = kit_stream(static_cast<std::size_t>(state.range(0)), 16);
  std::size_t seen = 0;
  auto sink = [&seen](const Frame&) {
    ++seen;
    return true;
  };
  for (auto _ : state) {
    // A new parser for each iteration, so no bytes left over from an earlier pass can affect this
    // one; its construction is part of the measured time.
    FrameParser parser(MsgType::Ulo);
    parser.receive_data(stream, sink);
  }
  benchmark::DoNotOptimize(seen);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ParseOneChunk)->Arg(100)->Arg(2000);

// Serial-sized reads of 1024 bytes.
void BM_ParseSerialReads(benchmark::State& state) {
  const auto stream = kit_stream(2000, static_cast<std::size_t>(state.range(0)));
  auto sink = [](const Frame&) { return true; };
  // One parser lives through the whole run, because the 1024-byte cuts ignore frame borders and a
  // frame begun in one read can end in a later one. The stream ends on a whole frame, so the next
  // iteration starts with a new one.
  FrameParser parser(MsgType::Ulo);
  for (auto _ : state)
    for (std::size_t at = 0; at < stream.size(); at += 1024)
      parser.receive_data(std::span(stream).subspan(at, std::min<std::size_t>(1024, stream.size() - at)), sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ParseSerialReads)->Arg(16)->Arg(200);

void BM_BroadcastSend(benchmark::State& state) {
  // rx is not read here but lives until the function ends, so the channel has a receiver during
  // the loop.
  auto [tx, rx] = dvr::utils::make_broadcast<std::vector<uint8_t>>(16384);
  const std::vector<uint8_t> value(64, 1);
  for (auto _ : state) tx.send(value);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastSend);

}  // namespace
