// Debug text of the decoder's error.
#include "messages/decode_error.hpp"

#include "messages/debug_text.hpp"
#include "messages/text_format.hpp"

namespace dvr::messages {

// Builds the error's text from the same data in two layouts: a single line, or an indented form
// when `pretty` is set. `indent` is the level of the line the caller has already begun, so fields
// go one level deeper, pairs two and their names three.
std::string DecodeError::debug_text(bool pretty, int indent) const {
  std::string out = "DecodeError {";
  if (!pretty) {
    out += " description: ";
    append_debug_string(out, description);
    out += ", stack: [";
    for (size_t i = 0; i < stack.size(); ++i) {
      if (i) out += ", ";
      out += '(';
      append_debug_string(out, stack[i].first);
      out += ", ";
      append_debug_string(out, stack[i].second);
      out += ')';
    }
    out += "] }";
    return out;
  }
  append_newline_indent(out, indent + 1);
  out += "description: ";
  append_debug_string(out, description);
  out += ',';
  append_newline_indent(out, indent + 1);
  out += "stack: ";
  // An empty stack stays `[]` on one line; the loop's branch would break the line between the
  // brackets. The one-line form needs no such case, as its loop just adds nothing.
  if (stack.empty()) {
    out += "[]";
  } else {
    out += '[';
    for (const auto& [message, field] : stack) {
      append_newline_indent(out, indent + 2);
      out += '(';
      append_newline_indent(out, indent + 3);
      append_debug_string(out, message);
      out += ',';
      append_newline_indent(out, indent + 3);
      append_debug_string(out, field);
      out += ',';
      append_newline_indent(out, indent + 2);
      out += "),";
    }
    append_newline_indent(out, indent + 1);
    out += ']';
  }
  out += ',';
  append_newline_indent(out, indent);
  out += '}';
  return out;
}

}  // namespace dvr::messages
