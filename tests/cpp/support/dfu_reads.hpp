// Feeds a byte stream to a DFU frame reader in reads cut at given offsets and collects what
// it gives; shared by the reader's tests and its fuzz target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "proto/zorel/dfu_cmd_builder.hpp"

namespace dvr::testing {

struct DfuReads {
  std::vector<proto::zorel::DfuFrameItem> items;
  std::size_t skipped = 0;       // bytes skipped in all
  std::size_t most_kept = 0;     // the most bytes kept between two reads
  std::size_t left = 0;          // bytes still kept at the end

  std::vector<std::vector<uint8_t>> frames() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& item : items)
      if (item) out.push_back(*item);
    return out;
  }
};

// Takes every item the reader has now.
inline void take_dfu_items(proto::zorel::DfuFrameReader& reader, DfuReads& out) {
  while (auto item = reader.next()) out.items.push_back(std::move(*item));
  out.skipped += reader.take_skipped();
  out.most_kept = std::max(out.most_kept, reader.buffered());
}

// Feeds `stream` to `reader` in reads that end at each offset in `cuts` (ascending; offsets
// past the end are ignored) and at the end of the stream, taking every item after each read;
// then, when `quiet`, the line goes quiet and the reader's last items are taken too.
inline void feed_dfu_stream(proto::zorel::DfuFrameReader& reader, std::span<const uint8_t> stream,
                            const std::vector<std::size_t>& cuts, bool quiet, DfuReads& out) {
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(stream.size());
  for (std::size_t to : ends) {
    to = std::min(to, stream.size());
    if (to < from) continue;
    reader.feed(stream.subspan(from, to - from));
    from = to;
    take_dfu_items(reader, out);
  }
  if (quiet) {
    reader.line_quiet();
    take_dfu_items(reader, out);
  }
  out.left = reader.buffered();
}

// The same with a reader of its own.
inline DfuReads read_dfu_stream(std::span<const uint8_t> stream, const std::vector<std::size_t>& cuts,
                                bool quiet = false) {
  proto::zorel::DfuFrameReader reader;
  DfuReads out;
  feed_dfu_stream(reader, stream, cuts, quiet, out);
  return out;
}

}  // namespace dvr::testing
