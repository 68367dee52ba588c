// The messages of one target at one level, from a LogCapture: what the Modbus and hand tests
// compare against their expected texts.
#pragma once

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace dvr::testing {

inline std::vector<std::string> messages(const LogCapture& capture, std::string_view target, log::Level level) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines(target))
    if (line.level == level) out.push_back(line.message);
  return out;
}

}  // namespace dvr::testing
