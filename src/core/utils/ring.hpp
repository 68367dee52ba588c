// A double-ended queue of plain values in one circular block that doubles when full.
//
// Values are appended at the back and removed from either end without moving the others; once
// the block has grown to the queue's usual length, nothing is allocated. For trivially
// copyable values only: they are moved with memcpy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

namespace dvr::utils {

template <class T>
  requires std::is_trivially_copyable_v<T>
class Ring {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Value i, counted from the front.
  const T& operator[](size_t i) const { return data_[(head_ + i) & (cap_ - 1)]; }

  void push_back(std::span<const T> values) {
    if (values.size() > cap_ - size_) grow(size_ + values.size());
    write((head_ + size_) & (cap_ - 1), values);
    size_ += values.size();
  }
  void push_back(const T& value) { push_back(std::span<const T>(&value, 1)); }
  // Removes n values (at most size()) from the front, or from the back.
  void pop_front(size_t n) {
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) & (cap_ - 1);
  }
  void pop_back(size_t n) {
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }
  void clear() { head_ = size_ = 0; }
  // Empties the queue and gives its block back.
  void release() {
    clear();
    data_.reset();
    cap_ = 0;
  }
  // Copies n values from value `from` on to `out`.
  void copy_out(size_t from, size_t n, T* out) const {
    if (n == 0) return;
    const size_t at = (head_ + from) & (cap_ - 1);
    const size_t first = std::min(n, cap_ - at);
    std::memcpy(out, data_.get() + at, first * sizeof(T));
    std::memcpy(out + first, data_.get(), (n - first) * sizeof(T));
  }

 private:
  // At position `at` of the block, wrapping at its end.
  void write(size_t at, std::span<const T> values) {
    if (values.empty()) return;
    const size_t first = std::min(values.size(), cap_ - at);
    std::memcpy(data_.get() + at, values.data(), first * sizeof(T));
    std::memcpy(data_.get(), values.data() + first, (values.size() - first) * sizeof(T));
  }

  // A power of two at least `need` and twice the old size, holding the values from its start.
  void grow(size_t need) {
    size_t cap = std::max<size_t>(cap_ * 2, 64);
    while (cap < need) cap *= 2;
    auto data = std::make_unique_for_overwrite<T[]>(cap);
    copy_out(0, size_, data.get());
    data_ = std::move(data);
    cap_ = cap;
    head_ = 0;
  }

  std::unique_ptr<T[]> data_;
  size_t cap_ = 0;  // 0 or a power of two
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace dvr::utils
