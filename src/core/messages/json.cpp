// The JSON walker over the descriptor tables.
#include "messages/json.hpp"

#include <charconv>
#include <type_traits>
#include <vector>

#include "messages/text_format.hpp"

namespace dvr::messages {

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

template <class T>
void append_int(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  bool object(const MessageDesc& desc, const char* msg) {
    out_.push_back('{');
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
        if (which != static_cast<int32_t>(f.number)) continue;
      } else if (is_default(f.kind, member)) {
        continue;
      }
      if (f.kind == FieldKind::Enum && !f.enum_desc->is_valid(*static_cast<const int32_t*>(member)))
        return invalid(*static_cast<const int32_t*>(member));
      key(f, first);
      scalar(f, member);
    }
    out_.push_back('}');
    return true;
  }

  JsonError error;

 private:
  std::string& out_;

  bool invalid(int32_t number) {
    error = JsonError::invalid_variant(number);
    return false;
  }

  void key(const FieldDesc& f, bool& first) {
    if (!first) out_.push_back(',');
    first = false;
    out_.push_back('"');
    out_.append(f.json_name);  // lowerCamelCase identifiers need no escaping
    out_.append("\":");
  }

  static bool is_default(FieldKind kind, const void* v) {
    switch (kind) {
      case FieldKind::UInt32: return *static_cast<const uint32_t*>(v) == 0;
      case FieldKind::Int32:
      case FieldKind::Enum: return *static_cast<const int32_t*>(v) == 0;
      case FieldKind::UInt64: return *static_cast<const uint64_t*>(v) == 0;
      case FieldKind::Bool: return !*static_cast<const bool*>(v);
      case FieldKind::Float: return *static_cast<const float*>(v) == 0.0f;
      case FieldKind::String: return static_cast<const std::string*>(v)->empty();
      case FieldKind::Bytes: return static_cast<const std::vector<uint8_t>*>(v)->empty();
      case FieldKind::Message: return false;
    }
    return false;
  }

  void scalar(const FieldDesc& f, const void* v) {
    switch (f.kind) {
      case FieldKind::UInt32: append_int(out_, *static_cast<const uint32_t*>(v)); break;
      case FieldKind::Int32: append_int(out_, *static_cast<const int32_t*>(v)); break;
      case FieldKind::UInt64:
        out_.push_back('"');
        append_int(out_, *static_cast<const uint64_t*>(v));
        out_.push_back('"');
        break;
      case FieldKind::Bool: out_.append(*static_cast<const bool*>(v) ? "true" : "false"); break;
      case FieldKind::Float: append_json_float(out_, *static_cast<const float*>(v)); break;
      case FieldKind::String: append_json_string(out_, *static_cast<const std::string*>(v)); break;
      case FieldKind::Bytes:
        out_.push_back('"');
        append_base64(out_, *static_cast<const std::vector<uint8_t>*>(v));
        out_.push_back('"');
        break;
      case FieldKind::Enum: {
        const EnumValue* ev = f.enum_desc->find(*static_cast<const int32_t*>(v));
        out_.push_back('"');
        out_.append(ev->proto_name);
        out_.push_back('"');
        break;
      }
      case FieldKind::Message: break;
    }
  }

  template <class T>
  void list(const FieldDesc& f, const std::vector<T>& values) {
    // Grow once for a run of numbers instead of doubling along the way.
    if constexpr (std::is_arithmetic_v<T>) out_.reserve(out_.size() + values.size() * 16 + 2);
    out_.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out_.push_back(',');
      if constexpr (std::is_same_v<T, bool>) {
        bool v = values[i];  // std::vector<bool> hands out proxies
        scalar(f, &v);
      } else {
        scalar(f, &values[i]);
      }
    }
    out_.push_back(']');
  }

  bool repeated(const FieldDesc& f, const void* member, bool& first) {
    switch (f.kind) {
      case FieldKind::Message: {
        size_t n = f.message->ops->vec_size(member);
        if (n == 0) return true;
        key(f, first);
        out_.push_back('[');
        for (size_t i = 0; i < n; ++i) {
          if (i) out_.push_back(',');
          if (!object(*f.message, static_cast<const char*>(f.message->ops->vec_at(member, i)))) return false;
        }
        out_.push_back(']');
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
      case FieldKind::Bytes: return typed_list<std::vector<uint8_t>>(f, member, first);
    }
    return true;
  }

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
  JsonWriter w(out);
  if (!w.object(desc, static_cast<const char*>(msg))) return std::unexpected(std::move(w.error));
  return {};
}

}  // namespace dvr::messages
