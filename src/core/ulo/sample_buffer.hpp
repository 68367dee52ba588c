// The kit's process-wide sample buffers: bounded lists of decoded sample messages, appended
// by the dispatch tasks and drained by Python.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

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

// The buffer's mutex is its only lock (the length is read without one); nothing here calls
// into Python or waits under it.
template <class Entry>
class SampleBuffer {
 public:
  explicit SampleBuffer(BufferLength& length) : length_(length) {}

  // Appends a copy, then drops the oldest entries beyond the current length setting.
  void push_and_trim(Entry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    const uint64_t bound = length_.get();
    if (entries_.size() > bound) entries_.erase(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(entries_.size() - bound));
  }

  // The newest `take` entries, oldest first; removes them, or every entry when `clean`.
  std::vector<Entry> take(uint64_t take, bool clean) {
    std::lock_guard lock(mutex_);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(take, entries_.size()));
    std::vector<Entry> out(std::make_move_iterator(entries_.end() - static_cast<ptrdiff_t>(n)),
                           std::make_move_iterator(entries_.end()));
    if (clean) entries_.clear();
    else entries_.erase(entries_.end() - static_cast<ptrdiff_t>(n), entries_.end());
    return out;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  BufferLength& length_;
};

}  // namespace dvr::ulo
