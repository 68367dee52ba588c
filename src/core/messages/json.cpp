// The JSON walker over the descriptor tables.
#include "messages/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <vector>

#include "messages/text_format.hpp"

namespace dvr::messages {

// Writes a record as JSON text in one walk over its descriptor, appending straight to the caller's
// string. append_json wraps the string in an OutBuf, hands that to a JsonWriter and trims it at
// the end, on failure too. A value is written in two steps: need(n) makes room and gives the
// position, done(end) records how far the writing got. Nested messages recurse through object and
// repeated; an undefined enum number sets `error` and returns false, which each caller passes up
// at once.
JsonError JsonError::invalid_variant(int32_t number) {
  return JsonError{"Invalid variant " + std::to_string(number), 0, 0};
}

std::string JsonError::debug_text() const {
  std::string out = "Error(";
  append_debug_string(out, message);
  out += ", line: " + std::to_string(line) + ", column: " + std::to_string(column) + ")";
  return out;
}

namespace {

// The caller's string used as a raw buffer: its size runs ahead of what is written (len_), so
// that values are written in place without a size check per character; finish() trims it.
class OutBuf {
 public:
  explicit OutBuf(std::string& s) : s_(s), len_(s.size()) {
    // Text already in the string is kept, and its spare capacity is put to use at once; at least
    // 128 characters are open beyond the text.
    s_.resize(std::max(s_.capacity(), len_ + 128));
  }
  // Growth at least doubles the size, so many small writes stay cheap. It may move the text: a
  // pointer from an earlier need is dead after this call. len_ stays put until done or put moves
  // it.
  char* need(size_t n) {
    if (s_.size() - len_ < n) s_.resize(std::max(s_.size() * 2, len_ + n));
    return s_.data() + len_;
  }
  // `end` must derive from the latest need and lie within the size asked for there.
  void done(char* end) { len_ = static_cast<size_t>(end - s_.data()); }
  void put(char c) { *need(1) = c, ++len_; }
  void put(std::string_view v) {
    std::memcpy(need(v.size()), v.data(), v.size());
    len_ += v.size();
  }
  void finish() { s_.resize(len_); }

 private:
  std::string& s_;
  size_t len_;
};

class JsonWriter {
 public:
  explicit JsonWriter(OutBuf& out) : out_(out) {}

  bool object(const MessageDesc& desc, const char* msg) {
    out_.put('{');
    bool first = true;
    for (const FieldDesc& f : desc.fields) {
      const void* member = msg + f.offset;
      if (f.repeated) {
        if (!repeated(f, member, first)) return false;
        continue;
      }
      if (f.kind == FieldKind::Message) {
        const void* sub = f.message->ops->opt_get(member);
        if (sub == nullptr) continue;
        key(f, first);
        if (!object(*f.message, static_cast<const char*>(sub))) return false;
        continue;
      }
      if (f.oneof >= 0) {
        // A set oneof member is written even when it holds its default.
        auto which = *reinterpret_cast<const int32_t*>(msg + desc.oneofs[f.oneof].case_offset);
        // The case holds one number, so at most one member of a oneof gets past this.
        if (which != static_cast<int32_t>(f.number)) continue;
      } else if (is_default(f.kind, member)) {
        continue;
      }
      // Checked before the key goes out. scalar relies on it, as it uses the result of find
      // without a null test.
      if (f.kind == FieldKind::Enum && !f.enum_desc->is_valid(*static_cast<const int32_t*>(member)))
        return invalid(*static_cast<const int32_t*>(member));
      key(f, first);
      scalar(f, member);
    }
    out_.put('}');
    return true;
  }

  JsonError error;

 private:
  OutBuf& out_;

  bool invalid(int32_t number) {
    error = JsonError::invalid_variant(number);
    return false;
  }

  // `first` belongs to the object being written and turns false only here, so members skipped
  // earlier leave no stray comma. The 4 covers the comma, two quotes and the colon.
  void key(const FieldDesc& f, bool& first) {
    char* p = out_.need(f.json_name.size() + 4);
    if (!first) *p++ = ',';
    first = false;
    *p++ = '"';
    p = std::copy(f.json_name.begin(), f.json_name.end(), p);  // identifiers need no escaping
    *p++ = '"';
    *p++ = ':';
    out_.done(p);
  }

  static bool is_default(FieldKind kind, const void* v) {
    switch (kind) {
      case FieldKind::UInt32: return *static_cast<const uint32_t*>(v) == 0;
      case FieldKind::Int32:
      case FieldKind::Enum: return *static_cast<const int32_t*>(v) == 0;
      case FieldKind::UInt64: return *static_cast<const uint64_t*>(v) == 0;
      case FieldKind::Bool: return !*static_cast<const bool*>(v);
      // True for -0.0 as well, but false for NaN, which is therefore written.
      case FieldKind::Float: return *static_cast<const float*>(v) == 0.0f;
      case FieldKind::String: return static_cast<const std::string*>(v)->empty();
      case FieldKind::Bytes: return static_cast<const std::vector<uint8_t>*>(v)->empty();
      case FieldKind::Message: return false;
    }
    return false;
  }

  template <class T>
  void integer(T v, bool quoted) {
    // Enough for the longest case: the 20 digits of 18446744073709551615 and two quotes make 22.
    char* p = out_.need(24);
    if (quoted) *p++ = '"';
    p = std::to_chars(p, p + 21, v).ptr;
    if (quoted) *p++ = '"';
    out_.done(p);
  }

  void scalar(const FieldDesc& f, const void* v) {
    switch (f.kind) {
      case FieldKind::UInt32: integer(*static_cast<const uint32_t*>(v), false); break;
      case FieldKind::Int32: integer(*static_cast<const int32_t*>(v), false); break;
      // Quoted because readers that hold numbers as doubles lose exactness above 2^53.
      case FieldKind::UInt64: integer(*static_cast<const uint64_t*>(v), true); break;
      case FieldKind::Bool: out_.put(*static_cast<const bool*>(v) ? std::string_view("true") : "false"); break;
      case FieldKind::Float: out_.done(write_json_float(out_.need(kMaxJsonFloatLen), *static_cast<const float*>(v))); break;
      case FieldKind::String: {
        const auto& s = *static_cast<const std::string*>(v);
        out_.done(write_json_string(out_.need(6 * s.size() + 2), s));
        break;
      }
      case FieldKind::Bytes: bytes(*static_cast<const std::vector<uint8_t>*>(v)); break;
      case FieldKind::Enum: {
        const EnumValue* ev = f.enum_desc->find(*static_cast<const int32_t*>(v));
        char* p = out_.need(ev->proto_name.size() + 2);
        *p++ = '"';
        p = std::copy(ev->proto_name.begin(), ev->proto_name.end(), p);
        *p++ = '"';
        out_.done(p);
        break;
      }
      // Messages never come through here: object and repeated write them by recursion.
      case FieldKind::Message: break;
    }
  }

  void bytes(std::span<const uint8_t> b) {
    // Base64 takes four characters for each started group of three bytes: 4 bytes need (4 + 2) / 3
    // * 4 = 8, plus two quotes.
    char* p = out_.need((b.size() + 2) / 3 * 4 + 2);
    *p++ = '"';
    p = write_base64(p, b);
    *p++ = '"';
    out_.done(p);
  }

  // The caller must have written the key and, for enums, checked the values.
  template <class T>
  void list(const FieldDesc& f, const std::vector<T>& values) {
    out_.put('[');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out_.put(',');
      if constexpr (std::is_same_v<T, bool>) {
        bool v = values[i];  // std::vector<bool> hands out proxies
        scalar(f, &v);
      } else {
        scalar(f, &values[i]);
      }
    }
    out_.put(']');
  }

  // An empty list is left out whole, so each case tests for that before it calls key.
  bool repeated(const FieldDesc& f, const void* member, bool& first) {
    switch (f.kind) {
      case FieldKind::Message: {
        size_t n = f.message->ops->vec_size(member);
        if (n == 0) return true;
        key(f, first);
        out_.put('[');
        for (size_t i = 0; i < n; ++i) {
          if (i) out_.put(',');
          // A failure here can follow elements already written, unlike in the enum case, where
          // nothing of the member is out yet.
          if (!object(*f.message, static_cast<const char*>(f.message->ops->vec_at(member, i)))) return false;
        }
        out_.put(']');
        return true;
      }
      case FieldKind::Enum: {
        const auto& values = *static_cast<const std::vector<int32_t>*>(member);
        if (values.empty()) return true;
        // Every element is checked before the member is started.
        for (int32_t v : values)
          if (!f.enum_desc->is_valid(v)) return invalid(v);
        key(f, first);
        list(f, values);
        return true;
      }
      case FieldKind::UInt32: return typed_list<uint32_t>(f, member, first);
      case FieldKind::Int32: return typed_list<int32_t>(f, member, first);
      case FieldKind::UInt64: return typed_list<uint64_t>(f, member, first);
      case FieldKind::Bool: return typed_list<bool>(f, member, first);
      case FieldKind::Float: return typed_list<float>(f, member, first);
      case FieldKind::String: return typed_list<std::string>(f, member, first);
      case FieldKind::Bytes: {
        const auto& values = *static_cast<const BytesList*>(member);
        if (values.empty()) return true;
        key(f, first);
        out_.put('[');
        for (size_t i = 0; i < values.size(); ++i) {
          if (i) out_.put(',');
          bytes(values[i]);
        }
        out_.put(']');
        return true;
      }
    }
    return true;
  }

  // These lists cannot fail, so the result is always true; it only fits the return type of
  // repeated.
  template <class T>
  bool typed_list(const FieldDesc& f, const void* member, bool& first) {
    const auto& values = *static_cast<const std::vector<T>*>(member);
    if (values.empty()) return true;
    key(f, first);
    list(f, values);
    return true;
  }
};

}  // namespace

std::expected<void, JsonError> append_json(std::string& out, const MessageDesc& desc, const void* msg) {
  OutBuf buf(out);
  JsonWriter w(buf);
  bool ok = w.object(desc, static_cast<const char*>(msg));
  // Needed on failure too: until it is trimmed, the string is as long as its buffer, with filler
  // after the text.
  buf.finish();
  if (!ok) return std::unexpected(std::move(w.error));
  return {};
}

}  // namespace dvr::messages
