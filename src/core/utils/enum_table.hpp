// Enumerations as data: one constexpr {name, value} table per enum, from which the C++
// enum, the debug names, the Python enum class and its checks are all derived.
//
//   #define DVR_FRUIT(X) X(Apple, 1) X(Pear, 3)
//   DVR_DEFINE_ENUM(Fruit, uint8_t, DVR_FRUIT)
//
// defines `enum class Fruit : uint8_t { Apple = 1, Pear = 3 }` and
// `EnumInfo<Fruit>::members` (declared order), so `enum_name(Fruit::Pear)` is "Pear" and
// `enum_from_value<Fruit>(2)` is empty.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace dvr {

struct EnumMember {
  std::string_view name;
  uint32_t value;
};

// The table of an enum, found by argument-dependent lookup of `dvr_enum_info`, which
// DVR_DEFINE_ENUM declares beside the enum in the enum's own namespace.
template <class E>
using EnumInfo = decltype(dvr_enum_info(E{}));

template <class E>
constexpr std::string_view enum_type_name() { return EnumInfo<E>::name; }

template <class E>
constexpr std::span<const EnumMember> enum_members() { return EnumInfo<E>::members; }

template <class E>
constexpr const EnumMember* enum_find(uint32_t value) {
  for (const auto& m : EnumInfo<E>::members)
    if (m.value == value) return &m;
  return nullptr;
}

// The member name of a defined value; empty for an undefined one.
template <class E>
constexpr std::string_view enum_name(E value) {
  const EnumMember* m = enum_find<E>(static_cast<uint32_t>(value));
  return m ? m->name : std::string_view{};
}

template <class E>
constexpr std::optional<E> enum_from_value(uint32_t value) {
  if (enum_find<E>(value) == nullptr) return std::nullopt;
  return static_cast<E>(value);
}

}  // namespace dvr

#define DVR_ENUM_DECLARE_MEMBER(name, value) name = value,
#define DVR_ENUM_TABLE_MEMBER(name, value) ::dvr::EnumMember{#name, value},

#define DVR_DEFINE_ENUM(Enum, Underlying, LIST)                                     \
  enum class Enum : Underlying { LIST(DVR_ENUM_DECLARE_MEMBER) };                   \
  struct Enum##EnumInfo {                                                           \
    using enum_type = Enum;                                                         \
    using underlying = Underlying;                                                  \
    static constexpr std::string_view name = #Enum;                                 \
    static constexpr ::dvr::EnumMember members[] = {LIST(DVR_ENUM_TABLE_MEMBER)};   \
  };                                                                                \
  constexpr Enum##EnumInfo dvr_enum_info(Enum) { return {}; }
