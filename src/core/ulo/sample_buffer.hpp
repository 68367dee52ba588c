// The kit's process-wide sample buffers: bounded lists of what rows are made of, appended by
// the dispatch tasks and drained by Python.
//
// An entry's numbers and its bytes go into two rings (utils/ring.hpp), the bytes end to end in
// entry order. Appending, trimming the oldest and taking the newest then move no entry and,
// once the rings have grown to the buffer's usual length, allocate nothing: an allocation per
// entry, released later by the thread that took it, cost the dispatch task a trip into the
// allocator's shared state for every sample.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ulo/sample_entry.hpp"
#include "utils/ring.hpp"

namespace dvr::ulo {

// A length setting: the bound applied at each append (default 1000 entries). One atomic word,
// so no lock: a forked child reads the setting its parent made, and never a lock held there.
class BufferLength {
 public:
  void set(uint64_t n) { value_.store(n, std::memory_order_relaxed); }
  uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{1000};
};

// Entries taken out of a buffer, oldest first, with their bytes in one block of their own.
class SampleEntries {
 public:
  SampleEntries() = default;
  SampleEntries(SampleEntries&&) noexcept = default;  // the views keep pointing into bytes_
  SampleEntries& operator=(SampleEntries&&) noexcept = default;

  size_t size() const { return entries_.size(); }
  const SampleEntry& operator[](size_t i) const { return entries_[i]; }

 private:
  friend class SampleBuffer;
  std::vector<uint8_t> bytes_;
  std::vector<SampleEntry> entries_;  // views into bytes_
};

// The buffer's mutex is its only lock (the length is read without one); nothing here calls
// into Python or waits under it.
class SampleBuffer {
 public:
  explicit SampleBuffer(BufferLength& length) : length_(length) {}

  // Appends a copy of the entry's numbers and bytes, then drops the oldest entries beyond the
  // current length setting.
  void push_and_trim(const SampleEntry& entry);

  // The newest `take` entries, oldest first; removes them, or every entry when `clean`.
  SampleEntries take(uint64_t take, bool clean);

  // Removes every entry and gives the rings' memory back.
  void clear();

  size_t size() const;

 private:
  // What an entry keeps beside its bytes.
  struct Held {
    uint32_t seq_num;
    uint32_t lead_off_bits;
    uint32_t first_size;  // the bytes of the first string; the second follows them
    uint32_t size;        // all its bytes
  };

  mutable std::mutex mutex_;
  utils::Ring<Held> entries_;
  utils::Ring<uint8_t> bytes_;
  BufferLength& length_;
};

}  // namespace dvr::ulo
