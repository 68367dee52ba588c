// The format specs shared by the debug-text formatters: `{}` for the one-line debug text,
// `{:#}` for its alternate, multi-line form.
#pragma once

#include <fmt/format.h>

namespace dvr::utils {

struct DebugTextFormatter {
  bool pretty = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      pretty = true;
      ++it;
    }
    return it;
  }
};

}  // namespace dvr::utils
