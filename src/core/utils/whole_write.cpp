// The stall limit of frame writes, and its text.
#include "utils/whole_write.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace dvr::utils {

std::chrono::milliseconds write_stall_limit() {
  if (const char* text = std::getenv(kWriteStallTestEnv)) {
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(text, &end, 10);
    if (end != text && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return WRITE_STALL_LIMIT;
}

std::string write_stall_text(std::chrono::milliseconds limit) {
  return fmt::format("no byte could be written for {:.1f} s", static_cast<double>(limit.count()) / 1000.0);
}

}  // namespace dvr::utils
