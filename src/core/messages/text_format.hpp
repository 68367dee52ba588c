// Number and string forms shared by the JSON and debug text writers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dvr::messages {

// Float as JSON writes it: shortest round-trip digits, plain notation for decimal exponents
// -5..13, exponent notation otherwise ("1e14", "1.5e-7"); NaN and infinities as null.
void append_json_float(std::string& out, float v);
// Float as the debug text writes it: at least one digit after the point, exponent form for
// non-zero magnitudes below 1e-4 or from 1e16 on ("1e-5", "1.2e16"); NaN, inf, -inf.
void append_debug_float(std::string& out, float v);

// A JSON string literal with the escaping JSON requires (\b \t \n \f \r, \u00XX below 0x20).
void append_json_string(std::string& out, std::string_view s);
// A double-quoted debug string: \0 \t \r \n \" \\ and \u{..} for control, non-printable and
// combining characters. The text is UTF-8 whatever the bytes: each ill-formed sequence (an
// overlong form, a surrogate, a code point past U+10FFFF, a stray or cut sequence) prints as
// one U+FFFD.
void append_debug_string(std::string& out, std::string_view s);

// Standard padded base64.
void append_base64(std::string& out, std::span<const uint8_t> bytes);

// The same forms written at `p`, returning the end: at most kMaxJsonFloatLen characters for a
// float, 4 * ceil(n / 3) for base64, 6 * n + 2 for a JSON string.
inline constexpr size_t kMaxJsonFloatLen = 32;
char* write_json_float(char* p, float v);
char* write_base64(char* p, std::span<const uint8_t> bytes);
char* write_json_string(char* p, std::string_view s);

}  // namespace dvr::messages
