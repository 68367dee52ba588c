// The table-driven Protocol Buffers decoder (proto3 wire format) with the exact error texts,
// error context and depth budget the device protocols rely on.
#include "messages/decode.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace dvr::messages {

std::string_view wire_type_name(WireType wt) {
  switch (wt) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

namespace {

constexpr uint32_t kDepthBudget = 100;

// One payload's read state. Every length check compares with the end of the whole payload;
// the end of an enclosing message is only checked once its field loop stops.
class Decoder {
 public:
  // A field's key as read: its bytes, its wire type, and the end of the enclosing message.
  struct Key {
    std::span<const uint8_t> bytes;
    WireType wire_type;
    const uint8_t* limit;
  };

  Decoder(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

  std::expected<void, DecodeError> run(const MessageDesc& desc, void* msg) {
    if (!merge_fields(desc, msg, end_, kDepthBudget)) return std::unexpected(std::move(err_));
    return {};
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  DecodeError err_;

  bool fail(std::string description) {
    err_ = DecodeError(std::move(description));
    return false;
  }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  // At most ten bytes, and a tenth byte above 1 would overflow 64 bits.
  static bool read_varint(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
    uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (p == end) return false;
      uint8_t b = *p++;
      value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        if (i == 9 && b > 1) return false;
        out = value;
        return true;
      }
    }
    return false;
  }

  bool varint(uint64_t& out) { return read_varint(p_, end_, out) || fail("invalid varint"); }

  // The elements of a repeated bytes field that follow one another from `q`, the length of
  // the current one, whose key was `key`, up to `limit`: how many, and their bytes in all; a
  // malformed element ends the run. Nothing is decoded or checked: the run only sizes the
  // list. A key may end past the end of its message (that is found once the message's field
  // loop stops): then the run is empty.
  struct Run {
    size_t count = 0;
    size_t bytes = 0;
  };
  static Run run_of(const uint8_t* q, std::span<const uint8_t> key, const uint8_t* limit) {
    Run run;
    if (q > limit) return run;
    for (;;) {
      uint64_t len;
      if (!read_varint(q, limit, len) || len > static_cast<size_t>(limit - q)) return run;
      q += len;
      ++run.count;
      run.bytes += static_cast<size_t>(len);
      if (static_cast<size_t>(limit - q) < key.size() || std::memcmp(q, key.data(), key.size()) != 0) return run;
      q += key.size();
    }
  }

  bool key(uint32_t& tag, WireType& wt) {
    uint64_t k;
    if (!varint(k)) return false;
    if (k > 0xFFFFFFFFu) return fail(fmt::format("invalid key value: {}", k));
    uint32_t w = static_cast<uint32_t>(k & 7);
    if (w > 5) return fail(fmt::format("invalid wire type value: {}", w));
    tag = static_cast<uint32_t>(k >> 3);
    if (tag == 0) return fail("invalid tag value: 0");
    wt = static_cast<WireType>(w);
    return true;
  }

  bool length(size_t& len) {
    len = 0;
    uint64_t n;
    if (!varint(n)) return false;
    if (n > remaining()) return fail("buffer underflow");
    len = static_cast<size_t>(n);
    return true;
  }

  bool fixed32(uint32_t& out) {
    if (remaining() < 4) return fail("buffer underflow");
    out = static_cast<uint32_t>(p_[0]) | static_cast<uint32_t>(p_[1]) << 8 |
          static_cast<uint32_t>(p_[2]) << 16 | static_cast<uint32_t>(p_[3]) << 24;
    p_ += 4;
    return true;
  }

  bool merge_fields(const MessageDesc& desc, void* msg, const uint8_t* limit, uint32_t budget) {
    while (p_ < limit) {
      const uint8_t* key_start = p_;
      uint32_t tag;
      WireType wt;
      if (!key(tag, wt)) return false;
      const FieldDesc* f = desc.field_by_number(tag);
      if (f == nullptr) {
        if (!skip(wt, tag, budget)) return false;
        continue;
      }
      const Key k{{key_start, p_}, wt, limit};
      if (!merge_field(desc, *f, static_cast<char*>(msg), k, budget)) {
        // A member of a oneof is named by its oneof.
        err_.push(desc.name, f->oneof >= 0 ? desc.oneofs[f->oneof].name : f->debug_name);
        return false;
      }
    }
    return true;
  }

  // A nested message: its length, then its fields, which must end exactly at that length.
  bool merge_message(const MessageDesc& desc, void* msg, uint32_t budget) {
    if (budget == 0) return fail("recursion limit reached");
    size_t len;
    if (!length(len)) return false;
    const uint8_t* limit = p_ + len;
    if (!merge_fields(desc, msg, limit, budget - 1)) return false;
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  bool expect(WireType actual, WireType expected) {
    if (actual == expected) return true;
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual),
                            wire_type_name(expected)));
  }

  static WireType element_wire_type(FieldKind kind) {
    switch (kind) {
      case FieldKind::Float: return WireType::ThirtyTwoBit;
      case FieldKind::String:
      case FieldKind::Bytes:
      case FieldKind::Message: return WireType::LengthDelimited;
      default: return WireType::Varint;
    }
  }

  // A singular number field, read into its record member.
  bool scalar(FieldKind kind, void* out) {
    switch (kind) {
      case FieldKind::UInt32: return element(*static_cast<uint32_t*>(out));
      case FieldKind::Int32:
      case FieldKind::Enum: return element(*static_cast<int32_t*>(out));
      case FieldKind::UInt64: return element(*static_cast<uint64_t*>(out));
      case FieldKind::Bool: return element(*static_cast<bool*>(out));
      case FieldKind::Float: return element(*static_cast<float*>(out));
      default: return false;
    }
  }

  // One list element, read by the element type itself.
  template <class T>
  bool element(T& out) {
    if constexpr (std::is_same_v<T, float>) {
      uint32_t bits;
      if (!fixed32(bits)) return false;
      out = std::bit_cast<float>(bits);
    } else {
      uint64_t v;
      if (!varint(v)) return false;
      if constexpr (std::is_same_v<T, bool>) out = v != 0;
      else if constexpr (std::is_same_v<T, int32_t>) out = static_cast<int32_t>(static_cast<uint32_t>(v));
      else out = static_cast<T>(v);
    }
    return true;
  }

  template <class T>
  bool repeated_scalar(FieldKind kind, std::vector<T>& list, WireType wt) {
    if (wt == WireType::LengthDelimited) {
      size_t len;
      if (!length(len)) return false;
      const uint8_t* limit = p_ + len;
      if (list.empty() && kind == FieldKind::Float) list.reserve(len / 4);
      while (p_ < limit) {
        T v{};
        if (!element(v)) return false;
        list.push_back(v);
      }
      if (p_ != limit) return fail("delimited length exceeded");
      return true;
    }
    if (!expect(wt, element_wire_type(kind))) return false;
    T v{};
    if (!element(v)) return false;
    list.push_back(v);
    return true;
  }

  bool bytes(std::vector<uint8_t>& out) {
    size_t len;
    if (!length(len)) return false;
    out.assign(p_, p_ + len);
    p_ += len;
    return true;
  }

  bool merge_field(const MessageDesc& desc, const FieldDesc& f, char* msg, const Key& k, uint32_t budget) {
    const WireType wt = k.wire_type;
    void* member = msg + f.offset;
    if (f.repeated) {
      switch (f.kind) {
        case FieldKind::UInt32: return repeated_scalar(f.kind, *static_cast<std::vector<uint32_t>*>(member), wt);
        case FieldKind::Int32:
        case FieldKind::Enum: return repeated_scalar(f.kind, *static_cast<std::vector<int32_t>*>(member), wt);
        case FieldKind::UInt64: return repeated_scalar(f.kind, *static_cast<std::vector<uint64_t>*>(member), wt);
        case FieldKind::Bool: return repeated_scalar(f.kind, *static_cast<std::vector<bool>*>(member), wt);
        case FieldKind::Float: return repeated_scalar(f.kind, *static_cast<std::vector<float>*>(member), wt);
        case FieldKind::String: {
          if (!expect(wt, WireType::LengthDelimited)) return false;
          auto& list = *static_cast<std::vector<std::string>*>(member);
          size_t len;
          if (!length(len)) return false;
          if (!utils::is_utf8(p_, len)) return fail("invalid string value: data is not UTF-8 encoded");
          list.emplace_back(reinterpret_cast<const char*>(p_), len);
          p_ += len;
          return true;
        }
        case FieldKind::Bytes: {
          if (!expect(wt, WireType::LengthDelimited)) return false;
          auto& list = *static_cast<BytesList*>(member);
          // A run of elements (a sample message's channels) is sized at once: one allocation
          // for the message's whole list. Growth stays geometric, so runs of one or two
          // elements between other fields cost no more than appending one by one.
          const uint8_t* at = p_;
          size_t len;
          if (!length(len)) return false;
          if (!list.has_room(1, len)) {
            const Run run = run_of(at, k.bytes, k.limit);
            list.reserve(std::max<size_t>(run.count, 1), std::max(run.bytes, len));
          }
          list.push_back({p_, len});
          p_ += len;
          return true;
        }
        case FieldKind::Message:
          if (!expect(wt, WireType::LengthDelimited)) return false;
          return merge_message(*f.message, f.message->ops->vec_push(member), budget);
      }
      return false;
    }

    if (!expect(wt, element_wire_type(f.kind))) return false;
    if (f.oneof >= 0) {
      // Setting a member of a oneof drops whichever member was set before.
      auto* which = reinterpret_cast<int32_t*>(msg + desc.oneofs[f.oneof].case_offset);
      if (*which != static_cast<int32_t>(f.number)) {
        for (const FieldDesc& other : desc.fields)
          if (other.oneof == f.oneof && static_cast<int32_t>(other.number) == *which) reset(other, msg);
        *which = static_cast<int32_t>(f.number);
      }
    }
    switch (f.kind) {
      case FieldKind::String: {
        auto& s = *static_cast<std::string*>(member);
        size_t len;
        if (!length(len)) return false;
        if (!utils::is_utf8(p_, len)) return fail("invalid string value: data is not UTF-8 encoded");
        s.assign(reinterpret_cast<const char*>(p_), len);
        p_ += len;
        return true;
      }
      case FieldKind::Bytes: return bytes(*static_cast<std::vector<uint8_t>*>(member));
      case FieldKind::Message: return merge_message(*f.message, f.message->ops->opt_emplace(member), budget);
      default: return scalar(f.kind, member);
    }
  }

  static void reset(const FieldDesc& f, char* msg) {
    void* member = msg + f.offset;
    switch (f.kind) {
      case FieldKind::UInt32: *static_cast<uint32_t*>(member) = 0; break;
      case FieldKind::Int32:
      case FieldKind::Enum: *static_cast<int32_t*>(member) = 0; break;
      case FieldKind::UInt64: *static_cast<uint64_t*>(member) = 0; break;
      case FieldKind::Bool: *static_cast<bool*>(member) = false; break;
      case FieldKind::Float: *static_cast<float*>(member) = 0.0f; break;
      case FieldKind::String: static_cast<std::string*>(member)->clear(); break;
      case FieldKind::Bytes: static_cast<std::vector<uint8_t>*>(member)->clear(); break;
      case FieldKind::Message: break;  // the schemas have no message members in a oneof
    }
  }

  // Passes over a field of a number the message does not declare. Groups are walked key by
  // key, each level spending one unit of the budget.
  bool skip(WireType wt, uint32_t tag, uint32_t budget) {
    if (budget == 0) return fail("recursion limit reached");
    size_t len = 0;
    switch (wt) {
      case WireType::Varint: {
        uint64_t ignored;
        return varint(ignored);
      }
      case WireType::ThirtyTwoBit: len = 4; break;
      case WireType::SixtyFourBit: len = 8; break;
      case WireType::LengthDelimited: {
        uint64_t n;
        if (!varint(n)) return false;
        if (n > remaining()) return fail("buffer underflow");
        p_ += n;
        return true;
      }
      case WireType::StartGroup:
        for (;;) {
          uint32_t inner_tag;
          WireType inner_wt;
          if (!key(inner_tag, inner_wt)) return false;
          if (inner_wt == WireType::EndGroup) {
            if (inner_tag != tag) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_wt, inner_tag, budget - 1)) return false;
        }
      case WireType::EndGroup: return fail("unexpected end group tag");
    }
    if (len > remaining()) return fail("buffer underflow");
    p_ += len;
    return true;
  }
};

}  // namespace

std::expected<void, DecodeError> decode_into(const MessageDesc& desc, void* msg, std::span<const uint8_t> bytes) {
  Decoder d(bytes.data(), bytes.data() + bytes.size());
  return d.run(desc, msg);
}

}  // namespace dvr::messages
