// Test-only time limits: a whole number of milliseconds (more than 0) in an environment
// variable replaces a limit, so that tests need not wait out the real one.
#pragma once

#include <chrono>
#include <cstdlib>

namespace dvr::utils {

inline std::chrono::milliseconds test_knob_ms(const char* env, std::chrono::milliseconds fallback) {
  if (const char* text = std::getenv(env)) {
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(text, &end, 10);
    if (end != text && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return fallback;
}

}  // namespace dvr::utils
