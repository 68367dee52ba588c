// The one-block list of byte strings of repeated bytes fields.
#include "messages/bytes_list.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace dvr::messages {
namespace {

// Counts and offsets are 32-bit: a message comes from a frame of at most 81920 bytes.
uint32_t checked(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) throw std::length_error("BytesList is too large");
  return static_cast<uint32_t>(n);
}

}  // namespace

// Adds up the lengths first, so that a single reserve covers every push_back that follows.
BytesList::BytesList(std::initializer_list<std::initializer_list<uint8_t>> items) {
  size_t total = 0;
  for (const auto& item : items) total += item.size();
  reserve(items.size(), total);
  for (const auto& item : items) push_back({item.begin(), item.size()});
}

// This object starts with no block, so reallocate copies nothing and returns null, which operator
// delete accepts. The capacities come out exactly as large as the contents, without the spare room
// of the source.
BytesList::BytesList(const BytesList& other) {
  if (other.count_ == 0) return;
  ::operator delete(reallocate(other.count_, other.bytes_));
  std::memcpy(ends_, other.ends_, other.count_ * sizeof(uint32_t));
  if (other.bytes_ > 0) std::memcpy(data(), other.data(), other.bytes_);
  // The counts are set last because reallocate would otherwise try to copy that many strings out
  // of a block that does not exist yet.
  count_ = other.count_;
  bytes_ = other.bytes_;
}

// The source gives up its block and drops to zero counts and capacities, so it is a valid empty
// list: its destructor frees null, and a later push_back finds no room and allocates.
BytesList::BytesList(BytesList&& other) noexcept
    : ends_(std::exchange(other.ends_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      count_cap_(std::exchange(other.count_cap_, 0)),
      bytes_(std::exchange(other.bytes_, 0)),
      bytes_cap_(std::exchange(other.bytes_cap_, 0)) {}

BytesList& BytesList::operator=(const BytesList& other) {
  // The copy is built in a temporary before anything here changes, so a failed allocation leaves
  // this list as it was.
  if (this != &other) *this = BytesList(other);
  return *this;
}

BytesList& BytesList::operator=(BytesList&& other) noexcept {
  if (this != &other) {
    ::operator delete(ends_);
    ends_ = std::exchange(other.ends_, nullptr);
    count_ = std::exchange(other.count_, 0);
    count_cap_ = std::exchange(other.count_cap_, 0);
    bytes_ = std::exchange(other.bytes_, 0);
    bytes_cap_ = std::exchange(other.bytes_cap_, 0);
  }
  return *this;
}

BytesList::~BytesList() { ::operator delete(ends_); }

std::pair<size_t, size_t> BytesList::grown_caps(size_t count, size_t bytes) const {
  // A capacity that must grow takes what is needed, and at least doubles.
  auto grow = [](size_t cap, size_t need) { return need <= cap ? cap : std::max(need, 2 * cap); };
  // Offsets and bytes grow independently: with a capacity of 8, needing 9 gives 16, while needing
  // 40 gives 40.
  return {grow(count_cap_, size_t{count_} + count), grow(bytes_cap_, size_t{bytes_} + bytes)};
}

void BytesList::reserve(size_t count, size_t bytes) {
  if (has_room(count, bytes)) return;
  const auto [count_cap, bytes_cap] = grown_caps(count, bytes);
  ::operator delete(reallocate(count_cap, bytes_cap));
}

void BytesList::grow_and_push_back(std::span<const uint8_t> bytes) {
  const auto [count_cap, bytes_cap] = grown_caps(1, bytes.size());
  uint32_t* old = reallocate(count_cap, bytes_cap);
  // There is room now, so this call takes the plain append path and does not come back here.
  push_back(bytes);
  ::operator delete(old);
}

uint32_t* BytesList::reallocate(size_t count_cap, size_t bytes_cap) {
  // Both size checks and the allocation come before any member changes, so a throw leaves the list
  // intact.
  const uint32_t new_count_cap = checked(count_cap);
  const uint32_t new_bytes_cap = checked(bytes_cap);
  auto* block = static_cast<uint32_t*>(::operator new(new_count_cap * sizeof(uint32_t) + new_bytes_cap));
  if (count_ > 0) std::memcpy(block, ends_, count_ * sizeof(uint32_t));
  // The bytes start after the offset capacity, so their position shifts when that capacity grows.
  // data() must still see the old ends_ and count_cap_ here, hence the members are updated only
  // afterwards.
  if (bytes_ > 0) std::memcpy(reinterpret_cast<uint8_t*>(block + new_count_cap), data(), bytes_);
  uint32_t* old = std::exchange(ends_, block);
  count_cap_ = new_count_cap;
  bytes_cap_ = new_bytes_cap;
  return old;
}

bool BytesList::operator==(const BytesList& other) const {
  if (count_ != other.count_ || bytes_ != other.bytes_) return false;
  if (count_ == 0) return true;
  // The offsets must match as well as the bytes: {1,2},{3} and {1},{2,3} join to the same bytes
  // but end at 2,3 and 1,3. Capacities play no part.
  return std::memcmp(ends_, other.ends_, count_ * sizeof(uint32_t)) == 0 &&
         (bytes_ == 0 || std::memcmp(data(), other.data(), bytes_) == 0);
}

}  // namespace dvr::messages
