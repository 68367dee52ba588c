// How a record holds a repeated bytes field: its byte strings end to end in one block.
//
// A sample message carries its channels as a run of short byte strings (eight of three bytes
// in an AFE message). Held as a vector of vectors, each string is an allocation of its own;
// a decoded message then costs one allocation per channel, and its release, long after, one
// cold free per channel. Here the block holds the strings' end offsets, then their bytes: one
// allocation, which the decoder sizes for the whole run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <utility>

namespace dvr::messages {

class BytesList {
 public:
  BytesList() = default;
  BytesList(std::initializer_list<std::initializer_list<uint8_t>> items);
  BytesList(const BytesList& other);
  BytesList(BytesList&& other) noexcept;
  BytesList& operator=(const BytesList& other);
  BytesList& operator=(BytesList&& other) noexcept;
  ~BytesList();

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // String i.
  std::span<const uint8_t> operator[](size_t i) const {
    const uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return {data() + begin, ends_[i] - begin};
  }
  // Every string, joined in order.
  std::span<const uint8_t> joined() const { return {data(), bytes_}; }

  // Appends a copy of `bytes` as the last string; `bytes` may be a part of this list.
  void push_back(std::span<const uint8_t> bytes) {
    if (!has_room(1, bytes.size())) return grow_and_push_back(bytes);
    if (!bytes.empty()) std::memcpy(data() + bytes_, bytes.data(), bytes.size());
    bytes_ += static_cast<uint32_t>(bytes.size());
    ends_[count_++] = bytes_;
  }
  // Makes room for `count` more strings of `bytes` more bytes in all, so that appending them
  // allocates nothing. Growth is geometric, so reserving element by element stays linear.
  void reserve(size_t count, size_t bytes);
  bool has_room(size_t count, size_t bytes) const {
    return count <= count_cap_ - count_ && bytes <= bytes_cap_ - bytes_;
  }
  void clear() { count_ = bytes_ = 0; }

  bool operator==(const BytesList& other) const;

 private:
  uint8_t* data() const { return reinterpret_cast<uint8_t*>(ends_ + count_cap_); }
  // Moves the strings into a block of the given capacities; returns the old block, for the
  // caller to free.
  [[nodiscard]] uint32_t* reallocate(size_t count_cap, size_t bytes_cap);
  // The capacities that room for `count` more strings of `bytes` more bytes takes.
  std::pair<size_t, size_t> grown_caps(size_t count, size_t bytes) const;
  // push_back into a grown block: the old block, where `bytes` may lie, goes only after the
  // copy.
  void grow_and_push_back(std::span<const uint8_t> bytes);

  // One block: count_cap_ end offsets, then bytes_cap_ bytes; null while both are 0. String i
  // spans [ends_[i - 1], ends_[i]) of the bytes (from 0 for the first).
  uint32_t* ends_ = nullptr;
  uint32_t count_ = 0;
  uint32_t count_cap_ = 0;
  uint32_t bytes_ = 0;
  uint32_t bytes_cap_ = 0;
};

}  // namespace dvr::messages
