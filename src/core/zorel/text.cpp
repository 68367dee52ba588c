// Debug and JSON quoting of UTF-8 texts.
#include "zorel/text.hpp"

#include "messages/text_format.hpp"

namespace dvr::zorel {

std::string debug_quoted(std::string_view s) {
  std::string out;
  messages::append_debug_string(out, s);
  return out;
}

std::string json_quoted(std::string_view s) {
  std::string out;
  messages::append_json_string(out, s);
  return out;
}

}  // namespace dvr::zorel
