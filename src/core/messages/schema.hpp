// Descriptor tables of the protocol messages: what the generated code emits for every message
// and enum, and what the one walker (decode, encode, JSON, debug text) reads.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "messages/bytes_list.hpp"
#include "messages/heap_optional.hpp"

namespace dvr::messages {

// ---- enumerations ----

struct EnumValue {
  int32_t number;
  std::string_view debug_name;  // CamelCase, for the debug text
  std::string_view proto_name;  // the schema's value name, for the JSON form
};

// The values of one enum, sorted by number. A contiguous enum (0..n-1) is looked up by
// index, the others (gaps, or values such as 127 or 16382) by binary search.
struct EnumDesc {
  std::string_view name;
  std::span<const EnumValue> values;
  bool contiguous;

  constexpr const EnumValue* find(int32_t number) const {
    if (contiguous) {
      if (number < 0 || static_cast<size_t>(number) >= values.size()) return nullptr;
      return &values[static_cast<size_t>(number)];
    }
    size_t lo = 0, hi = values.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (values[mid].number < number) lo = mid + 1;
      else hi = mid;
    }
    return (lo < values.size() && values[lo].number == number) ? &values[lo] : nullptr;
  }
  constexpr bool is_valid(int32_t number) const { return find(number) != nullptr; }
};

// ---- messages ----

// How a field is held in its record: uint32_t, int32_t (int32 and enums), uint64_t, bool,
// float, std::string, std::vector<uint8_t>, or a nested record. A repeated field is a
// std::vector of the element, except repeated bytes, which is a BytesList (all strings in one
// block); a singular message field is a HeapOptional of the record (absent: a null pointer).
enum class FieldKind : uint8_t { UInt32, Int32, Enum, UInt64, Bool, Float, String, Bytes, Message };

enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

struct MessageDesc;

struct FieldDesc {
  std::string_view name;        // schema name, snake_case
  std::string_view debug_name;  // as the debug text and decode errors show it ("r#type")
  std::string_view json_name;   // lowerCamelCase
  uint32_t number;
  FieldKind kind;
  bool repeated;
  int8_t oneof;     // index into MessageDesc::oneofs, or -1
  uint32_t offset;  // of the member in the record
  const EnumDesc* enum_desc;     // for FieldKind::Enum
  const MessageDesc* message;    // for FieldKind::Message
};

// A oneof: its case member is an int32_t holding the field number of the member set, or 0.
struct OneofDesc {
  std::string_view name;
  uint32_t case_offset;
};

// Type-erased operations on the HeapOptional / std::vector holding records of one type.
struct MessageOps {
  void* (*create)();                             // a new default record (heap)
  void (*destroy)(void* msg);
  void* (*opt_emplace)(void* opt);               // make present (keeps an existing value)
  const void* (*opt_get)(const void* opt);       // the record, or nullptr when absent
  void* (*vec_push)(void* vec);                  // append a default record
  size_t (*vec_size)(const void* vec);
  const void* (*vec_at)(const void* vec, size_t i);
};

struct MessageDesc {
  std::string_view name;       // simple name: what the debug text and decode errors show
  std::string_view full_name;  // e.g. "zorel_proto.DeprecatedDevInfoFeedback.BuildInfo"
  std::span<const FieldDesc> fields;        // declaration order
  std::span<const uint8_t> by_number;       // field index per field number, 0xFF for none
  std::span<const uint8_t> encode_order;    // field indices in ascending number order
  std::span<const OneofDesc> oneofs;
  const MessageOps* ops;

  const FieldDesc* field_by_number(uint32_t number) const {
    if (number >= by_number.size()) return nullptr;
    uint8_t i = by_number[number];
    return i == 0xFF ? nullptr : &fields[i];
  }
};

template <class T>
struct MessageOpsFor {
  static void* create() { return new T(); }
  static void destroy(void* p) { delete static_cast<T*>(p); }
  static void* opt_emplace(void* p) {
    auto& o = *static_cast<HeapOptional<T>*>(p);
    if (!o) o.emplace();
    return &*o;
  }
  static const void* opt_get(const void* p) {
    return static_cast<const HeapOptional<T>*>(p)->get();
  }
  static void* vec_push(void* p) { return &static_cast<std::vector<T>*>(p)->emplace_back(); }
  static size_t vec_size(const void* p) { return static_cast<const std::vector<T>*>(p)->size(); }
  static const void* vec_at(const void* p, size_t i) { return &(*static_cast<const std::vector<T>*>(p))[i]; }
  static constexpr MessageOps ops{create, destroy, opt_emplace, opt_get, vec_push, vec_size, vec_at};
};

// A record type generated from the schema: it names its descriptor.
template <class T>
concept ProtoMessage = requires {
  { T::descriptor() } -> std::same_as<const MessageDesc&>;
};

}  // namespace dvr::messages
