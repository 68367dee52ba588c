// Debug text of the parser error.
#include "proto/parser_error.hpp"

#include <initializer_list>

#include "messages/debug_text.hpp"

namespace dvr::proto {

namespace {

// "Name(a, b)"; the alternate form: "Name(\n    a,\n    b,\n)". Each field is rendered by
// `field(i, indent)`.
template <class Fn>
std::string tuple_text(std::string_view name, size_t n, bool pretty, Fn&& field) {
  // The callback is handed only an index and a nesting depth, so one loop serves errors with one,
  // two or three fields. With InvalidModule it is called for 0, 1 and 2.
  std::string out(name);
  out += '(';
  for (size_t i = 0; i < n; ++i) {
    if (pretty) messages::append_newline_indent(out, 1);
    else if (i) out += ", ";
    // The depth is fixed at 1 because a variant name is the outermost level. Only a field that
    // spreads over several lines itself needs it.
    out += field(i, 1);
    if (pretty) out += ',';
  }
  if (pretty) out += '\n';
  out += ')';
  return out;
}

std::string type_name(MsgType t) { return std::string(enum_name(t)); }

}  // namespace

// Picks the branch by the type held in the variant, at compile time, so each branch may touch
// fields that the other alternatives lack.
std::string ParserError::debug_text(bool pretty) const {
  return std::visit(
      [&](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, UnknownProtoType>) {
          return tuple_text("UnknownProtoType", 1, pretty, [&](size_t, int) { return type_name(e.type); });
        } else if constexpr (std::is_same_v<E, UnsupportedHeaderVersion> || std::is_same_v<E, UnsupportedPayloadVersion>) {
          std::string_view name = std::is_same_v<E, UnsupportedHeaderVersion> ? "UnsupportedHeaderVersion"
                                                                              : "UnsupportedPayloadVersion";
          // std::to_string promotes the uint8_t to int, so version 2 prints as the digit 2 and not
          // as a raw character.
          return tuple_text(name, 2, pretty, [&](size_t i, int) {
            return i == 0 ? type_name(e.type) : std::to_string(e.version);
          });
        } else if constexpr (std::is_same_v<E, InvalidSourceModule> || std::is_same_v<E, InvalidDestinationModule>) {
          std::string_view name = std::is_same_v<E, InvalidSourceModule> ? "InvalidSourceModule"
                                                                         : "InvalidDestinationModule";
          return tuple_text(name, 2, pretty, [&](size_t i, int) {
            return i == 0 ? type_name(e.type) : std::to_string(e.module);
          });
        } else if constexpr (std::is_same_v<E, InvalidModule>) {
          return tuple_text("InvalidModule", 3, pretty, [&](size_t i, int) {
            return i == 0 ? type_name(e.type) : std::to_string(i == 1 ? e.source : e.destination);
          });
        } else if constexpr (std::is_same_v<E, DecodingError>) {
          // The nested error gets both the form and the depth, so its own lines are indented below
          // this one.
          return tuple_text("DecodingError", 1, pretty,
                            [&](size_t, int indent) { return e.error.debug_text(pretty, indent); });
        } else {
          // JsonError is what remains after the other seven. A type added to the variant needs its
          // own branch above, or it ends up here under the wrong name.
          return tuple_text("JsonError", 1, pretty, [&](size_t, int) { return e.error.debug_text(); });
        }
      },
      value);
}

}  // namespace dvr::proto
