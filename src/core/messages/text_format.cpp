// Number and string forms shared by the JSON and debug text writers.
#include "messages/text_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace dvr::messages {

extern const uint32_t kDebugEscapeRanges[][2];
extern const size_t kDebugEscapeRangeCount;

namespace {

// The shortest decimal digits that read back as `v` (finite, non-negative) and the exponent
// of the first digit: v = 0.D * 10^(exp+1), i.e. D[0] is the 10^exp digit.
struct Digits {
  char d[16];
  int n = 0;
  int exp = 0;
};

Digits shortest(float v) {
  // to_chars writes "d[.ddd]e<sign>dd[d]" and no terminator.
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  Digits out;
  const char* p = buf;
  out.d[out.n++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) out.d[out.n++] = *p;
  }
  ++p;  // 'e'
  bool negative = *p++ == '-';
  int exp = 0;
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  out.exp = negative ? -exp : exp;
  return out;
}

void append_exponent_form(std::string& out, const Digits& g) {
  out.push_back(g.d[0]);
  if (g.n > 1) {
    out.push_back('.');
    out.append(g.d + 1, g.n - 1);
  }
  out.push_back('e');
  out.append(std::to_string(g.exp));
}

}  // namespace

char* write_json_float(char* p, float v) {
  if (!std::isfinite(v)) return std::copy_n("null", 4, p);
  if (std::signbit(v)) *p++ = '-';
  Digits g = shortest(std::fabs(v));
  int e = g.exp + 1;  // 10^(e-1) <= |v| < 10^e
  if (g.n == 1 && g.d[0] == '0') e = 1;
  if (e >= 1 && e <= 13) {
    if (g.n <= e) {
      p = std::copy_n(g.d, g.n, p);
      p = std::fill_n(p, e - g.n, '0');
      *p++ = '.';
      *p++ = '0';
    } else {
      p = std::copy_n(g.d, e, p);
      *p++ = '.';
      p = std::copy_n(g.d + e, g.n - e, p);
    }
  } else if (e >= -5 && e <= 0) {
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, -e, '0');
    p = std::copy_n(g.d, g.n, p);
  } else {
    *p++ = g.d[0];
    if (g.n > 1) {
      *p++ = '.';
      p = std::copy_n(g.d + 1, g.n - 1, p);
    }
    *p++ = 'e';
    p = std::to_chars(p, p + 8, e - 1).ptr;
  }
  return p;
}

void append_json_float(std::string& out, float v) {
  char buf[kMaxJsonFloatLen];
  out.append(buf, write_json_float(buf, v));
}

void append_debug_float(std::string& out, float v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  float a = std::fabs(v);
  if (a == 0.0f) {
    out.append("0.0");
    return;
  }
  Digits g = shortest(a);
  if (a < 1e-4f || a >= 1e16f) {
    append_exponent_form(out, g);
    return;
  }
  if (g.exp >= 0) {
    int int_digits = g.exp + 1;
    if (g.n <= int_digits) {
      out.append(g.d, g.n);
      out.append(static_cast<size_t>(int_digits - g.n), '0');
      out.append(".0");
    } else {
      out.append(g.d, int_digits);
      out.push_back('.');
      out.append(g.d + int_digits, g.n - int_digits);
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-g.exp - 1), '0');
    out.append(g.d, g.n);
  }
}

char* write_json_string(char* p, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') {
      *p++ = ch;
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\b': *p++ = 'b'; break;
      case '\t': *p++ = 't'; break;
      case '\n': *p++ = 'n'; break;
      case '\f': *p++ = 'f'; break;
      case '\r': *p++ = 'r'; break;
      default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
    }
  }
  *p++ = '"';
  return p;
}

void append_json_string(std::string& out, std::string_view s) {
  size_t old = out.size();
  out.resize(old + 6 * s.size() + 2);
  out.resize(static_cast<size_t>(write_json_string(out.data() + old, s) - out.data()));
}

namespace {

bool needs_unicode_escape(uint32_t cp) {
  size_t lo = 0, hi = kDebugEscapeRangeCount;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kDebugEscapeRanges[mid][1] < cp) lo = mid + 1;
    else hi = mid;
  }
  return lo < kDebugEscapeRangeCount && kDebugEscapeRanges[lo][0] <= cp;
}

// Decodes one code point; a malformed sequence yields U+FFFD and consumes one byte.
uint32_t next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

}  // namespace

void append_debug_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t start = i;
    uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case 0: out.append("\\0"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (needs_unicode_escape(cp)) {
          char hex[16];
          auto r = std::to_chars(hex, hex + sizeof hex, cp, 16);
          out.append("\\u{");
          out.append(hex, r.ptr);
          out.push_back('}');
        } else if (cp == 0xFFFD && i - start == 1 && b >= 0x80) {
          out.append("\xEF\xBF\xBD");
        } else {
          out.append(s.substr(start, i - start));
        }
    }
  }
  out.push_back('"');
}

char* write_base64(char* p, std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  const size_t n = bytes.size();
  for (; i + 3 <= n; i += 3) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16 | static_cast<uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (n - i == 2) {
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16 | static_cast<uint32_t>(bytes[i + 1]) << 8;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = '=';
  }
  return p;
}

void append_base64(std::string& out, std::span<const uint8_t> bytes) {
  size_t old = out.size();
  out.resize(old + (bytes.size() + 2) / 3 * 4);
  write_base64(out.data() + old, bytes);
}

}  // namespace dvr::messages
