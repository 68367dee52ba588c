// Byte sequences written as debug lists ("[72, 84]", "[48, 54]", "[48, 2, c]") in log records.
#pragma once

#include <cstdint>
#include <span>

#include <fmt/format.h>

namespace dvr::utils {

// Element form: decimal, two lower-case hex digits each, or lower-case hex without padding.
enum class ByteListStyle : uint8_t { Decimal, Hex02, Hex };

// Only a view of the caller's bytes, which must stay alive and unchanged until the formatter below
// has run.
struct ByteList {
  std::span<const uint8_t> bytes;
  ByteListStyle style;
};

inline ByteList dec_list(std::span<const uint8_t> b) { return {b, ByteListStyle::Decimal}; }
inline ByteList hex02_list(std::span<const uint8_t> b) { return {b, ByteListStyle::Hex02}; }
inline ByteList hex_list(std::span<const uint8_t> b) { return {b, ByteListStyle::Hex}; }

}  // namespace dvr::utils

template <>
struct fmt::formatter<dvr::utils::ByteList> {
  // Consumes nothing, so only a plain "{}" is accepted; a spec such as "{:x}" is an error, as the
  // style travels in the list.
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const dvr::utils::ByteList& list, Ctx& ctx) const {
    auto out = ctx.out();
    *out++ = '[';
    // The separator goes before every element but the first, so an empty span gives "[]".
    bool first = true;
    for (uint8_t b : list.bytes) {
      if (!first) {
        *out++ = ',';
        *out++ = ' ';
      }
      first = false;
      // Each call's returned iterator is kept, since the next write must continue there. Byte 12
      // becomes "12", "0c" or "c" by style.
      switch (list.style) {
        case dvr::utils::ByteListStyle::Decimal: out = fmt::format_to(out, "{}", b); break;
        case dvr::utils::ByteListStyle::Hex02: out = fmt::format_to(out, "{:02x}", b); break;
        case dvr::utils::ByteListStyle::Hex: out = fmt::format_to(out, "{:x}", b); break;
      }
    }
    *out++ = ']';
    return out;
  }
};
