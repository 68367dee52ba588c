// The stall limit of frame writes, and its text.
#include "utils/whole_write.hpp"

#include <fmt/format.h>

#include "utils/test_knob.hpp"

namespace dvr::utils {

std::chrono::milliseconds write_stall_limit() { return test_limits().write_stall.value_or(WRITE_STALL_LIMIT); }

std::string write_stall_text(std::chrono::milliseconds limit) {
  return fmt::format("no byte could be written for {:.1f} s", static_cast<double>(limit.count()) / 1000.0);
}

}  // namespace dvr::utils
