// Appending, trimming and taking of the kit sample buffers.
#include "ulo/sample_buffer.hpp"

#include <algorithm>

namespace dvr::ulo {

// The record is built before locking to keep the locked part short. With 6 bytes in each string,
// first_size is 6 and size is 12.
void SampleBuffer::push_and_trim(const SampleEntry& entry) {
  // A frame is at most 81920 bytes, so an entry's sizes fit 32 bits.
  const Held held{entry.seq_num(), entry.lead_off_bits(), static_cast<uint32_t>(entry.first().size()),
                  static_cast<uint32_t>(entry.first().size() + entry.second().size())};
  std::lock_guard lock(mutex_);
  entries_.push_back(held);
  // Both rings change under one lock and in the same order; take() finds an entry's bytes only by
  // adding up sizes.
  bytes_.push_back(entry.first());
  bytes_.push_back(entry.second());
  // A lowered bound acts at the next append: 1000 entries and a new bound of 10 drop 991. A bound
  // of 0 drops the new entry too.
  const uint64_t bound = length_.get();
  if (entries_.size() > bound) {
    const size_t drop = static_cast<size_t>(entries_.size() - bound);
    size_t dropped_bytes = 0;
    // Summed before the pop, which discards the sizes.
    for (size_t i = 0; i < drop; ++i) dropped_bytes += entries_[i].size;
    entries_.pop_front(drop);
    bytes_.pop_front(dropped_bytes);
  }
}

SampleEntries SampleBuffer::take(uint64_t take, bool clean) {
  SampleEntries out;
  std::lock_guard lock(mutex_);
  const size_t count = entries_.size();
  // Clamped in 64 bits before narrowing, so a huge request means everything held.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(take, count));
  size_t taken_bytes = 0;
  for (size_t i = count - n; i < count; ++i) taken_bytes += entries_[i].size;
  out.bytes_.resize(taken_bytes);
  // For sizes 12, 12 and 20 and a take of 2, 32 bytes are copied from offset 12.
  bytes_.copy_out(bytes_.size() - taken_bytes, taken_bytes, out.bytes_.data());
  out.entries_.reserve(n);
  const uint8_t* at = out.bytes_.data();
  for (size_t i = count - n; i < count; ++i) {
    const Held& h = entries_[i];
    // These views point into the block, which must not be resized from here on.
    out.entries_.emplace_back(h.seq_num, h.lead_off_bits, std::span<const uint8_t>(at, h.first_size),
                              std::span<const uint8_t>(at + h.first_size, h.size - h.first_size));
    at += h.size;
  }
  // Entries older than those returned are discarded as well.
  if (clean) {
    entries_.clear();
    bytes_.clear();
  } else {
    entries_.pop_back(n);
    bytes_.pop_back(taken_bytes);
  }
  return out;
}

void SampleBuffer::clear() {
  std::lock_guard lock(mutex_);
  entries_.release();
  bytes_.release();
}

size_t SampleBuffer::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace dvr::ulo
