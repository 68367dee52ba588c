// Test-only limits: the tests shorten a few of the module's limits through environment
// variables (a whole number of milliseconds, more than 0), so that they need not wait out the
// real ones; a program never sets them. All of them are read once, together, when the library
// loads: a limit then stays what it was for the process's whole life (and its children's), and
// no link or update reads the environment while another thread may be changing it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>

namespace dvr::utils {

// Replaces WRITE_STALL_LIMIT (utils/whole_write.hpp).
inline constexpr const char* kWriteStallTestEnv = "DO_VEREVA_RIV_TEST_WRITE_STALL_MS";
// Replaces DFU_SILENCE_LIMIT (zorel/device_ota.hpp).
inline constexpr const char* kDfuSilenceTestEnv = "DO_VEREVA_RIV_TEST_DFU_SILENCE_MS";
// Replaces OTA_SEND_DELAY (zorel/device_ota.hpp).
inline constexpr const char* kOtaPauseTestEnv = "DO_VEREVA_RIV_TEST_OTA_PAUSE_MS";
// Replaces kSpareIdle (utils/runtime.hpp): a test of relief episodes need not wait for spares.
inline constexpr const char* kSpareIdleTestEnv = "DO_VEREVA_RIV_TEST_SPARE_IDLE_MS";
// Replaces MODBUS_ATTEMPT_TIMEOUT (modbus/modbus_ctx.hpp) for every hand client opened.
inline constexpr const char* kAttemptTestEnv = "DO_VEREVA_RIV_TEST_ATTEMPT_MS";

// The process's test-only limits: each one its variable sets, or none.
struct TestLimits {
  std::optional<std::chrono::milliseconds> write_stall;
  std::optional<std::chrono::milliseconds> dfu_silence;
  std::optional<std::chrono::milliseconds> ota_pause;
  std::optional<std::chrono::milliseconds> spare_idle;
  std::optional<std::chrono::milliseconds> attempt;
};

namespace test_knob_detail {

inline std::optional<std::chrono::milliseconds> read_ms(const char* env) {
  if (const char* text = std::getenv(env)) {
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(text, &end, 10);
    if (end != text && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::nullopt;
}

}  // namespace test_knob_detail

// Read when the library loads, not at a first use (a value made lazily could be copied half
// made into a forked child: see utils/fork.hpp).
inline const TestLimits loaded_test_limits{test_knob_detail::read_ms(kWriteStallTestEnv),
                                           test_knob_detail::read_ms(kDfuSilenceTestEnv),
                                           test_knob_detail::read_ms(kOtaPauseTestEnv),
                                           test_knob_detail::read_ms(kSpareIdleTestEnv),
                                           test_knob_detail::read_ms(kAttemptTestEnv)};

inline const TestLimits& test_limits() { return loaded_test_limits; }

}  // namespace dvr::utils
