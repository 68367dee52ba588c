// Quoting of texts for log records (debug form) and for JSON.
#pragma once

#include <string>
#include <string_view>

namespace dvr::zorel {

// The text in double quotes with quotes, backslashes and control characters escaped
// (\", \\, \n, \r, \t, \0, and \u{..} for the other control characters, C1 included).
std::string debug_quoted(std::string_view utf8);

// The text as a JSON string: quotes, backslashes and control characters below 0x20 escaped.
std::string json_quoted(std::string_view utf8);

}  // namespace dvr::zorel
