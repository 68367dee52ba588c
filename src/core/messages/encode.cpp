// The table-driven Protocol Buffers encoder: exact length first, then one pass of writing.
#include "messages/encode.hpp"

#include <algorithm>
#include <bit>
#include <span>
#include <type_traits>
#include <string>

#include "utils/error.hpp"

namespace dvr::messages {

namespace {

// Turns a record into Protocol Buffers bytes by walking its descriptor twice: encoded_len adds up
// the sizes, then encode_to writes through a bare pointer into a buffer of that size. Both read
// members as raw memory at the offsets the tables give, so a wrong kind or offset there reads the
// wrong type. Nested messages recurse through value_len and put_value. The write pass has no
// bounds checks, so a change to a branch of one function needs its match in the other, and the
// record must not change between the two.
constexpr size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Seven bits go into each byte, lowest first, with the top bit set on all but the last: 300 goes
// out as 0xAC 0x02. The caller must have room for varint_len(v) bytes.
uint8_t* put_varint(uint8_t* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<uint8_t>(v);
  return out;
}

uint8_t* put_key(uint8_t* out, uint32_t number, WireType wt) {
  // Field 2 as LengthDelimited gives 2 << 3 | 2 = 0x12. The shift is done in 64 bits so that a
  // large field number loses no high bits.
  return put_varint(out, (static_cast<uint64_t>(number) << 3) | static_cast<uint8_t>(wt));
}

// The wire type can be left out because it fills only the three low bits and cannot lengthen the
// varint: fields 1 to 15 take one byte, field 16 (16 << 3 = 128) takes two.
size_t key_len(uint32_t number) { return varint_len(static_cast<uint64_t>(number) << 3); }

// The varint of a number; int32 and enums are sign-extended to 64 bits.
template <class T>
uint64_t varint_of(T v) {
  // -1 becomes 64 one bits, which need ten groups of seven and so ten bytes.
  if constexpr (std::is_same_v<T, int32_t>) return static_cast<uint64_t>(static_cast<int64_t>(v));
  else if constexpr (std::is_same_v<T, bool>) return v ? 1 : 0;
  else return static_cast<uint64_t>(v);
}

// Kinds that are not varints fall to 0, so callers must sort out floats, strings, bytes and
// messages first.
uint64_t varint_value(FieldKind kind, const void* v) {
  switch (kind) {
    case FieldKind::UInt32: return varint_of(*static_cast<const uint32_t*>(v));
    case FieldKind::Int32:
    case FieldKind::Enum: return varint_of(*static_cast<const int32_t*>(v));
    case FieldKind::UInt64: return varint_of(*static_cast<const uint64_t*>(v));
    case FieldKind::Bool: return varint_of(*static_cast<const bool*>(v));
    default: return 0;
  }
}

// One element of a packed run.
template <class T>
uint8_t* put_element(uint8_t* out, T v) {
  // Lowest byte first, whatever the host's byte order: 1.0f (0x3F800000) goes out as 00 00 80 3F.
  if constexpr (std::is_same_v<T, float>) {
    auto bits = std::bit_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) *out++ = static_cast<uint8_t>(bits >> (8 * i));
    return out;
  } else {
    return put_varint(out, varint_of(v));
  }
}

// NaN compares unequal to 0 and is therefore written. A message is never default, as its presence
// alone decides.
bool is_default(FieldKind kind, const void* v) {
  switch (kind) {
    case FieldKind::Float: return *static_cast<const float*>(v) == 0.0f;
    case FieldKind::String: return static_cast<const std::string*>(v)->empty();
    case FieldKind::Bytes: return static_cast<const std::vector<uint8_t>*>(v)->empty();
    case FieldKind::Message: return false;
    default: return varint_value(kind, v) == 0;
  }
}

// Counts the elements only, without key or length prefix. Defaults inside a list count too: the
// numbers {0, 300} give 1 + 2 = 3 bytes.
template <class T>
size_t packed_body_len(const std::vector<T>& list) {
  if constexpr (std::is_same_v<T, float>) {
    return 4 * list.size();
  } else {
    size_t n = 0;
    // The cast turns the proxy that std::vector<bool> hands out into a real bool, so that
    // varint_of takes its bool branch.
    for (size_t i = 0; i < list.size(); ++i) n += varint_len(varint_of(static_cast<T>(list[i])));
    return n;
  }
}

// Calls fn(element pointer, count) for the list of numbers held at `member`.
template <class Fn>
decltype(auto) with_number_list(FieldKind kind, const void* member, Fn&& fn) {
  // fn is instantiated for every list type here while the return type is deduced once, so it must
  // return the same type for all of them.
  switch (kind) {
    case FieldKind::UInt32: return fn(*static_cast<const std::vector<uint32_t>*>(member));
    case FieldKind::Int32:
    case FieldKind::Enum: return fn(*static_cast<const std::vector<int32_t>*>(member));
    case FieldKind::UInt64: return fn(*static_cast<const std::vector<uint64_t>*>(member));
    case FieldKind::Float: return fn(*static_cast<const std::vector<float>*>(member));
    case FieldKind::Bool: return fn(*static_cast<const std::vector<bool>*>(member));
    default: panic("not a number list");
  }
}

// Valid only for f.oneof >= 0, as it indexes the oneof table. A case of 0, no member set, matches
// no field since field numbers start at 1.
bool oneof_member_set(const MessageDesc& desc, const FieldDesc& f, const char* msg) {
  auto which = *reinterpret_cast<const int32_t*>(msg + desc.oneofs[f.oneof].case_offset);
  return which == static_cast<int32_t>(f.number);
}

size_t bytes_len(std::span<const uint8_t> b) { return varint_len(b.size()) + b.size(); }

uint8_t* put_bytes(std::span<const uint8_t> b, uint8_t* out) {
  out = put_varint(out, b.size());
  return std::copy(b.begin(), b.end(), out);
}

size_t value_len(const FieldDesc& f, const void* v) {
  switch (f.kind) {
    case FieldKind::Float: return 4;
    case FieldKind::String: {
      size_t n = static_cast<const std::string*>(v)->size();
      return varint_len(n) + n;
    }
    case FieldKind::Bytes: return bytes_len(*static_cast<const std::vector<uint8_t>*>(v));
    case FieldKind::Message: {
      size_t n = encoded_len(*f.message, v);
      return varint_len(n) + n;
    }
    default: return varint_len(varint_value(f.kind, v));
  }
}

uint8_t* put_value(const FieldDesc& f, const void* v, uint8_t* out) {
  switch (f.kind) {
    case FieldKind::Float: {
      auto bits = std::bit_cast<uint32_t>(*static_cast<const float*>(v));
      for (int i = 0; i < 4; ++i) *out++ = static_cast<uint8_t>(bits >> (8 * i));
      return out;
    }
    case FieldKind::String: {
      const auto& s = *static_cast<const std::string*>(v);
      out = put_varint(out, s.size());
      return std::copy(s.begin(), s.end(), out);
    }
    case FieldKind::Bytes: return put_bytes(*static_cast<const std::vector<uint8_t>*>(v), out);
    case FieldKind::Message:
      // The length stands in front of the body, so the nested message is measured again here. It
      // must equal what encode_to then writes, or a reader loses its place in the bytes.
      out = put_varint(out, encoded_len(*f.message, v));
      return encode_to(*f.message, v, out);
    default: return put_varint(out, varint_value(f.kind, v));
  }
}

WireType wire_type_of(FieldKind kind) {
  switch (kind) {
    case FieldKind::Float: return WireType::ThirtyTwoBit;
    case FieldKind::String:
    case FieldKind::Bytes:
    case FieldKind::Message: return WireType::LengthDelimited;
    default: return WireType::Varint;
  }
}

bool is_number(FieldKind kind) {
  return kind != FieldKind::String && kind != FieldKind::Bytes && kind != FieldKind::Message;
}

}  // namespace

size_t encoded_len(const MessageDesc& desc, const void* msg_v) {
  const char* msg = static_cast<const char*>(msg_v);
  size_t total = 0;
  for (uint8_t i : desc.encode_order) {
    const FieldDesc& f = desc.fields[i];
    const void* member = msg + f.offset;
    if (f.repeated) {
      if (is_number(f.kind)) {
        // The lambda's extra 1 lets 0 stand for an empty list and comes off again below. For field
        // 5 holding the integers {1, 2, 300} the body is 4 bytes, so the field takes 1 key + 1
        // length + 4 = 6.
        size_t body = with_number_list(f.kind, member, [&](const auto& list) -> size_t {
          return list.empty() ? 0 : packed_body_len(list) + 1;
        });
        if (body != 0) total += key_len(f.number) + varint_len(body - 1) + body - 1;
      } else if (f.kind == FieldKind::Message) {
        size_t n = f.message->ops->vec_size(member);
        // Each element has its own key and counts even when it is empty, since leaving one out
        // would change the length of the list and the positions after it.
        for (size_t k = 0; k < n; ++k) total += key_len(f.number) + value_len(f, f.message->ops->vec_at(member, k));
      } else if (f.kind == FieldKind::Bytes) {
        const auto& list = *static_cast<const BytesList*>(member);
        for (size_t k = 0; k < list.size(); ++k) total += key_len(f.number) + bytes_len(list[k]);
      } else {
        for (const auto& s : *static_cast<const std::vector<std::string>*>(member))
          total += key_len(f.number) + value_len(f, &s);
      }
      continue;
    }
    if (f.kind == FieldKind::Message) {
      if (const void* sub = f.message->ops->opt_get(member)) total += key_len(f.number) + value_len(f, sub);
      continue;
    }
    // A oneof member that is set is written even at its default value.
    bool present = f.oneof >= 0 ? oneof_member_set(desc, f, msg) : !is_default(f.kind, member);
    if (present) total += key_len(f.number) + value_len(f, member);
  }
  return total;
}

uint8_t* encode_to(const MessageDesc& desc, const void* msg_v, uint8_t* out) {
  const char* msg = static_cast<const char*>(msg_v);
  for (uint8_t i : desc.encode_order) {
    const FieldDesc& f = desc.fields[i];
    const void* member = msg + f.offset;
    if (f.repeated) {
      if (is_number(f.kind)) {
        out = with_number_list(f.kind, member, [&](const auto& list) -> uint8_t* {
          if (list.empty()) return out;
          out = put_key(out, f.number, WireType::LengthDelimited);
          out = put_varint(out, packed_body_len(list));
          using T = typename std::decay_t<decltype(list)>::value_type;
          // Zeros are written as well, in step with packed_body_len, which has counted them in the
          // prefix.
          for (size_t k = 0; k < list.size(); ++k) out = put_element(out, static_cast<T>(list[k]));
          return out;
        });
      } else if (f.kind == FieldKind::Message) {
        size_t n = f.message->ops->vec_size(member);
        for (size_t k = 0; k < n; ++k) {
          out = put_key(out, f.number, WireType::LengthDelimited);
          out = put_value(f, f.message->ops->vec_at(member, k), out);
        }
      } else if (f.kind == FieldKind::Bytes) {
        const auto& list = *static_cast<const BytesList*>(member);
        for (size_t k = 0; k < list.size(); ++k) {
          out = put_key(out, f.number, WireType::LengthDelimited);
          out = put_bytes(list[k], out);
        }
      } else {
        for (const auto& s : *static_cast<const std::vector<std::string>*>(member)) {
          out = put_key(out, f.number, WireType::LengthDelimited);
          out = put_value(f, &s, out);
        }
      }
      continue;
    }
    if (f.kind == FieldKind::Message) {
      if (const void* sub = f.message->ops->opt_get(member)) {
        out = put_key(out, f.number, WireType::LengthDelimited);
        out = put_value(f, sub, out);
      }
      continue;
    }
    bool present = f.oneof >= 0 ? oneof_member_set(desc, f, msg) : !is_default(f.kind, member);
    if (present) {
      // Only a single scalar, string or bytes value gets here; packed lists have used
      // LengthDelimited above whatever their element kind.
      out = put_key(out, f.number, wire_type_of(f.kind));
      out = put_value(f, member, out);
    }
  }
  return out;
}

}  // namespace dvr::messages
