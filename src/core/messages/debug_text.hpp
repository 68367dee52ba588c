// The debug text form of protocol messages: `Name { field: value, .. }` with every field in
// declaration order, Some(..)/None for message fields and oneofs, enum debug names (or the
// number when undefined), byte lists, and a field named `type` shown as "r#type". The
// alternate form spreads the same text over indented lines.
#pragma once

#include <string>

#include <fmt/format.h>

#include "messages/schema.hpp"
#include "utils/debug_format.hpp"

namespace dvr::messages {

void append_debug_text(std::string& out, const MessageDesc& desc, const void* msg, bool pretty = false,
                       int indent = 0);

template <ProtoMessage T>
std::string debug_text(const T& msg, bool pretty = false) {
  std::string out;
  append_debug_text(out, T::descriptor(), &msg, pretty);
  return out;
}

// An enum value as the debug text shows it: its debug name, or the number when the enum does
// not define it ("StartDataStream", "5", "-1").
std::string enum_debug_text(const EnumDesc& e, int32_t number);

// Appends "\n" and four spaces per indentation level (the alternate form's line start).
void append_newline_indent(std::string& out, int indent);

}  // namespace dvr::messages

// `{}` prints a message's debug text, `{:#}` its alternate form.
template <dvr::messages::ProtoMessage T>
struct fmt::formatter<T> : dvr::utils::DebugTextFormatter {
  template <class Ctx>
  auto format(const T& msg, Ctx& ctx) const {
    std::string s;
    dvr::messages::append_debug_text(s, T::descriptor(), &msg, pretty);
    return fmt::format_to(ctx.out(), "{}", s);
  }
};
