// The debug text walker over the descriptor tables.
#include "messages/debug_text.hpp"

#include <charconv>
#include <type_traits>
#include <vector>

#include "messages/text_format.hpp"

namespace dvr::messages {

// Turns records into text by walking their descriptor tables and reading each member through an
// untyped pointer at its offset. DebugWriter::message goes over the fields and hands them to oneof
// or field; these end in scalar for single values, or return to message one level deeper for
// nested records. Everything is appended to one shared string. The compact and alternate forms use
// the same walk and differ only in the separators, line breaks and closing text around items. The
// casts rely on each field's kind matching the real type of its member.
std::string enum_debug_text(const EnumDesc& e, int32_t number) {
  if (const EnumValue* v = e.find(number)) return std::string(v->debug_name);
  return std::to_string(number);
}

void append_newline_indent(std::string& out, int indent) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * 4, ' ');
}

namespace {

template <class T>
void append_int(std::string& out, T v) {
  // The longest 64-bit decimal takes 20 characters, sign included, so the conversion fits and its
  // error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// "next_offset_expected" -> "NextOffsetExpected": how a oneof member names its variant.
std::string variant_name(std::string_view field) {
  std::string out;
  bool upper = true;
  for (char c : field) {
    if (c == '_') {
      upper = true;
    } else {
      // Only ASCII lower-case letters change. A digit also uses up the pending capital, so "a_1b"
      // becomes "A1b".
      out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      upper = false;
    }
  }
  return out;
}

// Holds a reference to the output string, which must outlive the writer; the indent is passed down
// as an argument rather than kept as state.
class DebugWriter {
 public:
  DebugWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void message(const MessageDesc& desc, const char* msg, int indent) {
    out_.append(desc.name);
    // A message without fields is its bare name, with no braces.
    if (desc.fields.empty()) return;
    out_.append(pretty_ ? " {" : " { ");
    bool first = true;
    for (size_t i = 0; i < desc.fields.size(); ++i) {
      const FieldDesc& f = desc.fields[i];
      // A oneof is printed once, in the place of its first declared member; its other members are
      // passed over.
      if (f.oneof >= 0 && !first_of_oneof(desc, i)) continue;
      begin_item(first, indent + 1);
      if (f.oneof >= 0) {
        const OneofDesc& o = desc.oneofs[f.oneof];
        out_.append(o.name);
        out_.append(": ");
        oneof(desc, f.oneof, msg, indent + 1);
      } else {
        out_.append(f.debug_name);
        out_.append(": ");
        field(f, msg + f.offset, indent + 1);
      }
    }
    end_items(indent, " }", "}");
  }

 private:
  std::string& out_;
  bool pretty_;

  static bool first_of_oneof(const MessageDesc& desc, size_t i) {
    for (size_t k = 0; k < i; ++k)
      if (desc.fields[k].oneof == desc.fields[i].oneof) return false;
    return true;
  }

  // Compact: ", " between items. Pretty: every item on its own line, ending with ",".
  void begin_item(bool& first, int indent) {
    // The comma after an item is written when the next one begins, so the last item's comma is
    // left to end_items.
    if (pretty_) {
      if (!first) out_.push_back(',');
      append_newline_indent(out_, indent);
    } else if (!first) {
      out_.append(", ");
    }
    first = false;
  }
  // Needs at least one item before it, or the alternate form would show a stray comma; message and
  // list_of return early when there is nothing to list.
  void end_items(int indent, std::string_view compact_close, std::string_view pretty_close) {
    if (pretty_) {
      out_.push_back(',');
      append_newline_indent(out_, indent);
      out_.append(pretty_close);
    } else {
      out_.append(compact_close);
    }
  }

  // "Name(value)" in both forms; the alternate form puts the value on its own line.
  template <class Fn>
  void wrapped(std::string_view name, int indent, Fn&& inner) {
    out_.append(name);
    out_.push_back('(');
    if (pretty_) append_newline_indent(out_, indent + 1);
    // The inner text is told its deeper level, so nested wrappers step inwards: with Some at level
    // 1, the variant name sits at level 2 and its value at level 3.
    inner(indent + 1);
    if (pretty_) {
      out_.push_back(',');
      append_newline_indent(out_, indent);
    }
    out_.push_back(')');
  }

  void oneof(const MessageDesc& desc, int8_t index, const char* msg, int indent) {
    // The case member holds the field number of the member that is set. A number that matches no
    // field of this oneof falls through to None.
    auto which = *reinterpret_cast<const int32_t*>(msg + desc.oneofs[index].case_offset);
    for (const FieldDesc& f : desc.fields) {
      if (f.oneof != index || static_cast<int32_t>(f.number) != which) continue;
      wrapped("Some", indent, [&](int in) {
        wrapped(variant_name(f.name), in, [&](int in2) { scalar(f, msg + f.offset, in2); });
      });
      return;
    }
    out_.append("None");
  }

  void field(const FieldDesc& f, const void* member, int indent) {
    if (f.repeated) {
      repeated(f, member, indent);
    } else if (f.kind == FieldKind::Message) {
      // Presence comes from the message type's own accessor, which yields null for an unset
      // member. Singular scalars outside a oneof have no such state and print whatever value the
      // record holds.
      const void* sub = f.message->ops->opt_get(member);
      if (sub == nullptr) {
        out_.append("None");
      } else {
        wrapped("Some", indent, [&](int in) { message(*f.message, static_cast<const char*>(sub), in); });
      }
    } else {
      scalar(f, member, indent);
    }
  }

  // Bytes print as decimal numbers, such as [1, 255]; the alternate form gives each byte its own
  // line.
  void byte_list(std::span<const uint8_t> bytes, int indent) {
    list_of(bytes.size(), indent, [&](size_t i, int) { append_int(out_, bytes[i]); });
  }

  template <class Fn>
  void list_of(size_t n, int indent, Fn&& item) {
    if (n == 0) {
      out_.append("[]");
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (size_t i = 0; i < n; ++i) {
      begin_item(first, indent + 1);
      item(i, indent + 1);
    }
    end_items(indent, "]", "]");
  }

  // Takes the address of the value itself, so record members, oneof members and list elements can
  // all share it.
  void scalar(const FieldDesc& f, const void* v, int indent) {
    switch (f.kind) {
      case FieldKind::UInt32: append_int(out_, *static_cast<const uint32_t*>(v)); break;
      case FieldKind::Int32: append_int(out_, *static_cast<const int32_t*>(v)); break;
      case FieldKind::UInt64: append_int(out_, *static_cast<const uint64_t*>(v)); break;
      case FieldKind::Bool: out_.append(*static_cast<const bool*>(v) ? "true" : "false"); break;
      case FieldKind::Float: append_debug_float(out_, *static_cast<const float*>(v)); break;
      case FieldKind::String: append_debug_string(out_, *static_cast<const std::string*>(v)); break;
      case FieldKind::Bytes: byte_list(*static_cast<const std::vector<uint8_t>*>(v), indent); break;
      case FieldKind::Enum: {
        // Enums are stored as plain int32 numbers, so a value the enum does not define can still
        // be held and is printed as its number.
        int32_t n = *static_cast<const int32_t*>(v);
        if (const EnumValue* ev = f.enum_desc->find(n)) out_.append(ev->debug_name);
        else append_int(out_, n);
        break;
      }
      case FieldKind::Message: message(*f.message, static_cast<const char*>(v), indent); break;
    }
  }

  template <class T>
  void typed_list(const FieldDesc& f, const void* member, int indent) {
    const auto& values = *static_cast<const std::vector<T>*>(member);
    list_of(values.size(), indent, [&](size_t i, int in) {
      if constexpr (std::is_same_v<T, bool>) {
        // std::vector<bool> packs its elements into bits that have no address, so the value is
        // copied into a real bool that scalar can point to.
        bool v = values[i];
        scalar(f, &v, in);
      } else {
        scalar(f, &values[i], in);
      }
    });
  }

  void repeated(const FieldDesc& f, const void* member, int indent) {
    switch (f.kind) {
      case FieldKind::Message: {
        const MessageOps* ops = f.message->ops;
        // The element type of a message list is unknown here, so its size and element addresses
        // come from the message type's operations.
        list_of(ops->vec_size(member), indent, [&](size_t i, int in) {
          message(*f.message, static_cast<const char*>(ops->vec_at(member, i)), in);
        });
        break;
      }
      case FieldKind::UInt32: typed_list<uint32_t>(f, member, indent); break;
      case FieldKind::Int32:
      // Enum lists share the int32 storage; scalar still looks at the field's kind and prints the
      // names.
      case FieldKind::Enum: typed_list<int32_t>(f, member, indent); break;
      case FieldKind::UInt64: typed_list<uint64_t>(f, member, indent); break;
      case FieldKind::Bool: typed_list<bool>(f, member, indent); break;
      case FieldKind::Float: typed_list<float>(f, member, indent); break;
      case FieldKind::String: typed_list<std::string>(f, member, indent); break;
      case FieldKind::Bytes: {
        // Repeated bytes live in a BytesList instead of a vector of vectors, so typed_list cannot
        // read them; each string is viewed in place as a span.
        const auto& values = *static_cast<const BytesList*>(member);
        list_of(values.size(), indent, [&](size_t i, int in) { byte_list(values[i], in); });
        break;
      }
    }
  }
};

}  // namespace

// The cast to a char pointer makes the field offsets count in bytes. The indent is the level of
// the line on which the message starts; its fields go one level deeper.
void append_debug_text(std::string& out, const MessageDesc& desc, const void* msg, bool pretty, int indent) {
  DebugWriter(out, pretty).message(desc, static_cast<const char*>(msg), indent);
}

}  // namespace dvr::messages
