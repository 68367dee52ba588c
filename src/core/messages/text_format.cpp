// Number and string forms shared by the JSON and debug text writers.
#include "messages/text_format.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "utils/utf8.hpp"

namespace dvr::messages {

// Turns floats, strings and byte spans into text for two writers. Both float forms get their
// digits from shortest(), which splits the IEEE bits and lets to_decimal() find the shortest
// decimal; each form then decides where the point goes and when an exponent is used. The JSON and
// base64 writers store through a raw pointer into room the caller provides, and their append
// versions grow the string first and write in place. Debug strings are decoded one character at a
// time, with code points looked up in the range table declared here.
extern const uint32_t kDebugEscapeRanges[][2];
extern const size_t kDebugEscapeRangeCount;

namespace {

// The shortest decimal digits that read back as `v` (finite, non-negative) and the exponent
// of the first digit: v = 0.D * 10^(exp+1), i.e. D[0] is the 10^exp digit.
struct Digits {
  char d[32];  // digits in d[0..n); the rest is room for fixed-size copies
  int n = 0;
  int exp = 0;
};

// Shortest round-trip decimal of a 32-bit float (the Ryu method: the rounding interval of the
// value scaled by a power of ten through 64-bit fixed-point multipliers, then digits removed
// while the interval still holds a shorter number; the one closest to the value wins).
//
// kPow5Split[i]: the top 61 bits of 5^i. kPow5InvSplit[q]: floor(2^(bitlength(5^q) + 58) / 5^q) + 1.
constexpr int kPow5Bits = 61;
constexpr int kPow5InvBits = 59;
// The smallest e2 is -151, which gives q = 105 and i = 46; the extra-digit step reads i + 1 = 47,
// the last entry.
constexpr uint64_t kPow5Split[48] = {
    1152921504606846976u, 1441151880758558720u, 1801439850948198400u,
    2251799813685248000u, 1407374883553280000u, 1759218604441600000u,
    2199023255552000000u, 1374389534720000000u, 1717986918400000000u,
    2147483648000000000u, 1342177280000000000u, 1677721600000000000u,
    2097152000000000000u, 1310720000000000000u, 1638400000000000000u,
    2048000000000000000u, 1280000000000000000u, 1600000000000000000u,
    2000000000000000000u, 1250000000000000000u, 1562500000000000000u,
    1953125000000000000u, 1220703125000000000u, 1525878906250000000u,
    1907348632812500000u, 1192092895507812500u, 1490116119384765625u,
    1862645149230957031u, 1164153218269348144u, 1455191522836685180u,
    1818989403545856475u, 2273736754432320594u, 1421085471520200371u,
    1776356839400250464u, 2220446049250313080u, 1387778780781445675u,
    1734723475976807094u, 2168404344971008868u, 1355252715606880542u,
    1694065894508600678u, 2117582368135750847u, 1323488980084844279u,
    1654361225106055349u, 2067951531382569187u, 1292469707114105741u,
    1615587133892632177u, 2019483917365790221u, 1262177448353618888u,
};
// The largest e2 is 254 - 152 = 102, so q is at most 30.
constexpr uint64_t kPow5InvSplit[32] = {
    576460752303423489u, 461168601842738791u, 368934881474191033u,
    295147905179352826u, 472236648286964522u, 377789318629571618u,
    302231454903657294u, 483570327845851670u, 386856262276681336u,
    309485009821345069u, 495176015714152110u, 396140812571321688u,
    316912650057057351u, 507060240091291761u, 405648192073033409u,
    324518553658426727u, 519229685853482763u, 415383748682786211u,
    332306998946228969u, 531691198313966350u, 425352958651173080u,
    340282366920938464u, 544451787073501542u, 435561429658801234u,
    348449143727040987u, 557518629963265579u, 446014903970612463u,
    356811923176489971u, 570899077082383953u, 456719261665907162u,
    365375409332725730u, 292300327466180584u,
};

// Bit length of 5^e for e >= 0: e = 3 gives 6 + 1 = 7, and 125 has 7 bits.
constexpr int32_t pow5bits(int32_t e) { return static_cast<int32_t>((static_cast<uint32_t>(e) * 1217359) >> 19) + 1; }
// floor(log10(2^e)) without floating point: e = 10 gives 3, as 1024 has the exponent 3.
constexpr uint32_t log10_pow2(int32_t e) { return (static_cast<uint32_t>(e) * 78913) >> 18; }
constexpr uint32_t log10_pow5(int32_t e) { return (static_cast<uint32_t>(e) * 732923) >> 20; }

// Zero returns 0 here; without the test for it the division loop would never end.
constexpr uint32_t pow5_factor(uint32_t v) {
  uint32_t count = 0;
  while (v != 0 && v % 5 == 0) {
    v /= 5;
    ++count;
  }
  return count;
}
constexpr bool multiple_of_pow5(uint32_t v, uint32_t p) { return pow5_factor(v) >= p; }
constexpr bool multiple_of_pow2(uint32_t v, uint32_t p) { return (v & ((1u << p) - 1)) == 0; }

// Computes (m * factor) >> shift from two 32-bit halves, as the full product does not fit in 64
// bits. Dropping the low half of `lo` loses nothing, because `shift` is at least 32.
constexpr uint32_t mul_shift(uint32_t m, uint64_t factor, int32_t shift) {
  uint64_t lo = static_cast<uint64_t>(m) * static_cast<uint32_t>(factor);
  uint64_t hi = static_cast<uint64_t>(m) * static_cast<uint32_t>(factor >> 32);
  return static_cast<uint32_t>(((lo >> 32) + hi) >> (shift - 32));
}

struct Decimal {
  uint32_t mantissa;
  int32_t exponent;
};

// Takes the raw exponent and mantissa fields of a non-zero finite float. For 1.0f, mv = 2^25 and
// e2 = -25, so q = 17, e10 = -8 and vr = 100000000, between vm = 99999997 and vp = 100000005.
// Eight digits can go before the bounds agree, which leaves mantissa 1 and exponent 0.
Decimal to_decimal(uint32_t ieee_mantissa, uint32_t ieee_exponent) {
  int32_t e2;
  uint32_t m2;
  if (ieee_exponent == 0) {
    // Subnormals have no implicit leading bit and share the scale of exponent field 1. The final
    // -2 makes up for the factor 4 in mv, mp and mm.
    e2 = 1 - 127 - 23 - 2;
    m2 = ieee_mantissa;
  } else {
    e2 = static_cast<int32_t>(ieee_exponent) - 127 - 23 - 2;
    m2 = (1u << 23) | ieee_mantissa;
  }
  // A decimal exactly on a bound is halfway between two floats and reads back to the even
  // mantissa, so the bounds belong to the interval only when m2 is even.
  const bool accept_bounds = (m2 & 1) == 0;
  const uint32_t mv = 4 * m2;
  const uint32_t mp = 4 * m2 + 2;
  // Just below a power of two the floats lie twice as close, so the lower bound is 1 away instead
  // of 2. The smallest normal number is the exception: the subnormals below it have its own
  // spacing.
  const uint32_t mm_shift = ieee_mantissa != 0 || ieee_exponent <= 1;
  const uint32_t mm = 4 * m2 - 1 - mm_shift;

  uint32_t vr, vp, vm;
  int32_t e10;
  bool vm_trailing_zeros = false, vr_trailing_zeros = false;
  uint8_t last_removed = 0;
  if (e2 >= 0) {
    const uint32_t q = log10_pow2(e2);
    e10 = static_cast<int32_t>(q);
    const int32_t k = kPow5InvBits + pow5bits(static_cast<int32_t>(q)) - 1;
    const int32_t i = -e2 + static_cast<int32_t>(q) + k;
    vr = mul_shift(mv, kPow5InvSplit[q], i);
    vp = mul_shift(mp, kPow5InvSplit[q], i);
    vm = mul_shift(mm, kPow5InvSplit[q], i);
    // When the removal loop below may not run, nothing would set last_removed for rounding. One
    // digit more is therefore computed with q - 1.
    if (q != 0 && (vp - 1) / 10 <= vm / 10) {
      const int32_t l = kPow5InvBits + pow5bits(static_cast<int32_t>(q - 1)) - 1;
      last_removed = static_cast<uint8_t>(mul_shift(mv, kPow5InvSplit[q - 1], -e2 + static_cast<int32_t>(q) - 1 + l) % 10);
    }
    if (q <= 9) {
      // mm and mp are at most 4 apart, so no more than one of the three is a multiple of 5. A
      // multiple of 5^q scales without remainder; an excluded upper bound that is exact moves vp
      // down by one.
      if (mv % 5 == 0) vr_trailing_zeros = multiple_of_pow5(mv, q);
      else if (accept_bounds) vm_trailing_zeros = multiple_of_pow5(mm, q);
      else vp -= multiple_of_pow5(mp, q);
    }
  } else {
    const uint32_t q = log10_pow5(-e2);
    e10 = static_cast<int32_t>(q) + e2;
    const int32_t i = -e2 - static_cast<int32_t>(q);
    const int32_t k = pow5bits(i) - kPow5Bits;
    int32_t j = static_cast<int32_t>(q) - k;
    vr = mul_shift(mv, kPow5Split[i], j);
    vp = mul_shift(mp, kPow5Split[i], j);
    vm = mul_shift(mm, kPow5Split[i], j);
    if (q != 0 && (vp - 1) / 10 <= vm / 10) {
      j = static_cast<int32_t>(q) - 1 - (pow5bits(i + 1) - kPow5Bits);
      last_removed = static_cast<uint8_t>(mul_shift(mv, kPow5Split[i + 1], j) % 10);
    }
    if (q <= 1) {
      // The scaled value is mv * 5^i / 2^q, and mv is a multiple of 4, so it is exact for q up to
      // 1.
      vr_trailing_zeros = true;
      if (accept_bounds) vm_trailing_zeros = mm_shift == 1;
      else --vp;
    } else if (q < 31) {
      vr_trailing_zeros = multiple_of_pow2(mv, q - 1);
    }
  }

  int32_t removed = 0;
  uint32_t output;
  if (vm_trailing_zeros || vr_trailing_zeros) {
    // Another digit may go while a multiple of ten still lies above vm and not above vp.
    while (vp / 10 > vm / 10) {
      vm_trailing_zeros &= vm % 10 == 0;
      // Tests the previously removed digit before it is overwritten, so the flag covers only the
      // digits below last_removed. The tie test needs exactly that.
      vr_trailing_zeros &= last_removed == 0;
      last_removed = static_cast<uint8_t>(vr % 10);
      vr /= 10;
      vp /= 10;
      vm /= 10;
      ++removed;
    }
    // The lower bound is itself allowed and exact, so its trailing zeros can go too.
    if (vm_trailing_zeros) {
      while (vm % 10 == 0) {
        vr_trailing_zeros &= last_removed == 0;
        last_removed = static_cast<uint8_t>(vr % 10);
        vr /= 10;
        vp /= 10;
        vm /= 10;
        ++removed;
      }
    }
    // An exact ...5 followed by zeros rounds to even.
    if (vr_trailing_zeros && last_removed == 5 && vr % 2 == 0) last_removed = 4;
    // Rounds up on the removed digit, and also when vr has met a lower bound that may not be used.
    output = vr + ((vr == vm && (!accept_bounds || !vm_trailing_zeros)) || last_removed >= 5);
  } else {
    while (vp / 10 > vm / 10) {
      last_removed = static_cast<uint8_t>(vr % 10);
      vr /= 10;
      vp /= 10;
      vm /= 10;
      ++removed;
    }
    output = vr + (vr == vm || last_removed >= 5);
  }
  return {output, e10 + removed};
}

Digits shortest(float v) {
  Digits out;
  uint32_t bits = std::bit_cast<uint32_t>(v);
  uint32_t ieee_mantissa = bits & ((1u << 23) - 1);
  uint32_t ieee_exponent = (bits >> 23) & 0xFF;
  // Zero must not reach to_decimal(): mm would wrap around below zero.
  if (ieee_mantissa == 0 && ieee_exponent == 0) {
    out.d[out.n++] = '0';
    return out;
  }
  Decimal dec = to_decimal(ieee_mantissa, ieee_exponent);
  // A uint32_t has at most 10 digits, so the conversion cannot run out of room.
  char* end = std::to_chars(out.d, out.d + 12, dec.mantissa).ptr;
  // Keep D free of trailing zeros; they move into the exponent.
  while (end - out.d > 1 && end[-1] == '0') {
    --end;
    ++dec.exponent;
  }
  out.n = static_cast<int>(end - out.d);
  // Digits "15" with decimal exponent 2 give exp = 3: the 1 is the thousands digit of 1500.
  out.exp = dec.exponent + out.n - 1;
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

// Copies and fills of at most 16 characters are done at their full width (inlined moves):
// the destination always has kMaxJsonFloatLen bytes of room and Digits 32 bytes of source.
char* write_json_float(char* p, float v) {
  if (!std::isfinite(v)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  // signbit() also catches negative zero, which prints as "-0.0".
  if (std::signbit(v)) *p++ = '-';
  Digits g = shortest(std::fabs(v));
  int e = g.exp + 1;  // 10^(e-1) <= |v| < 10^e
  if (g.n == 1 && g.d[0] == '0') e = 1;
  // The limits apply to e, one more than the exponent of the first digit: 1e12 is still written
  // out, 1e13 becomes "1e13".
  if (e >= 1 && e <= 13) {
    if (g.n <= e) {
      // For 1500, n = 2 and e = 4: "15", two zeros, then ".0". The fill must follow the copy,
      // since it overwrites the unused bytes the copy brought along.
      std::memcpy(p, g.d, 16);
      p += g.n;
      std::memset(p, '0', 16);
      p += e - g.n;
      *p++ = '.';
      *p++ = '0';
    } else {
      std::memcpy(p, g.d, 16);
      p += e;
      *p++ = '.';
      // A float needs at most 9 digits and e is below n here, so the read ends within d[24] at the
      // latest.
      std::memcpy(p, g.d + e, 16);
      p += g.n - e;
    }
  } else if (e >= -5 && e <= 0) {
    *p++ = '0';
    *p++ = '.';
    // For 0.00015, e = -3 puts three zeros before "15". At most five of the eight are kept.
    std::memset(p, '0', 8);
    p += -e;
    std::memcpy(p, g.d, 16);
    p += g.n;
  } else {
    *p++ = g.d[0];
    if (g.n > 1) {
      *p++ = '.';
      std::memcpy(p, g.d + 1, 16);
      p += g.n - 1;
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
  // Zero would otherwise pass the 1e-4 test below and print as "0e0".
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
    // With exp = -4, three zeros come before the first digit: 0.00015.
    out.append(static_cast<size_t>(-g.exp - 1), '0');
    out.append(g.d, g.n);
  }
}

char* write_json_string(char* p, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '"';
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 on would compare as negative and be taken for control
    // characters. They are copied unchanged, without a UTF-8 check.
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
  // Grows to the worst case, six characters per byte plus the quotes, then cuts to the written
  // length. `s` must not view `out`, whose buffer may move here.
  out.resize(old + 6 * s.size() + 2);
  out.resize(static_cast<size_t>(write_json_string(out.data() + old, s) - out.data()));
}

namespace {

// Binary search for the first range whose end is not below cp. The table must be sorted and free
// of overlaps, with both ends inclusive.
bool needs_unicode_escape(uint32_t cp) {
  size_t lo = 0, hi = kDebugEscapeRangeCount;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kDebugEscapeRanges[mid][1] < cp) lo = mid + 1;
    else hi = mid;
  }
  return lo < kDebugEscapeRangeCount && kDebugEscapeRanges[lo][0] <= cp;
}

}  // namespace

void append_debug_string(std::string& out, std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const utils::Utf8Char c = utils::next_utf8_char(bytes + i, bytes + s.size());
    // An ill-formed sequence prints as one U+FFFD, so that the text stays UTF-8.
    const std::string_view raw = c.valid ? s.substr(i, c.length) : std::string_view("\xEF\xBF\xBD");
    // The loop relies on a length of at least 1, also for an ill-formed sequence, to move forward.
    i += c.length;
    switch (c.code_point) {
      case 0: out.append("\\0"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (needs_unicode_escape(c.code_point)) {
          char hex[16];
          auto r = std::to_chars(hex, hex + sizeof hex, c.code_point, 16);
          out.append("\\u{");
          out.append(hex, r.ptr);
          out.push_back('}');
        } else {
          out.append(raw);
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
    // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" gives "TWFu". The top index
    // needs no mask, as v stays below 2^24.
    uint32_t v = static_cast<uint32_t>(bytes[i]) << 16 | static_cast<uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    // The missing low bits count as zero: "M" gives "TQ==".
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
  // This is the exact length, padding included (4 bytes take 8 characters), so nothing is cut
  // afterwards.
  out.resize(old + (bytes.size() + 2) / 3 * 4);
  write_base64(out.data() + old, bytes);
}

}  // namespace dvr::messages
