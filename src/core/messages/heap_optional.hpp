// How a record holds a singular message field: an optional whose value lives on the heap.
//
// Held in place, every possible field of a message takes room in it whether present or not:
// a decoded sensor message, of which one or two fields are present, would be 1216 bytes, all
// of them written when it is made and walked when it is released. Here an absent field is a
// null pointer and a present one a small allocation of its own, so a record is about the size
// of what it holds. The interface is std::optional's (what the code uses of it); copies copy
// the value.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace dvr::messages {

template <class T>
class HeapOptional {
 public:
  using value_type = T;

  HeapOptional() = default;
  HeapOptional(std::nullopt_t) {}  // NOLINT: implicit, as for std::optional
  HeapOptional(const T& value) : p_(std::make_unique<T>(value)) {}  // NOLINT
  HeapOptional(T&& value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  HeapOptional(const HeapOptional& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  HeapOptional(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(const HeapOptional& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  HeapOptional& operator=(const T& value) { return *this = HeapOptional(value); }
  HeapOptional& operator=(T&& value) { return *this = HeapOptional(std::move(value)); }

  // A new value (replacing any held one).
  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() { p_.reset(); }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& value() {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  // The value, or nullptr when absent.
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

  friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend bool operator==(const HeapOptional& a, std::nullopt_t) { return !a.has_value(); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace dvr::messages
