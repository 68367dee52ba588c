// Test-only limits: the tests shorten a few of the module's limits through environment
// variables, so that they need not wait out the real ones; a program never sets them. All of
// them are read once, together, when the library loads: a limit then stays what it was for the
// process's whole life (and its children's), and no link or update reads the environment while
// another thread may be changing it.
//
// A value is a whole number of milliseconds from 1 to kTestLimitCeiling, in decimal digits
// alone; anything else is ignored and the real limit stays. Since a variable exported in a
// shell would change every client of a real program without a word, each one set is told at
// import as a WARNING (log_test_limits): the limit in effect and what it replaces, or the value
// ignored.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// The largest test-only limit: one hour, longer than any test waits. It keeps every deadline
// made from a limit (the clock's now plus the limit, in nanoseconds; the attempt limit plus the
// late-reply margin) far inside the clocks' range.
inline constexpr std::chrono::milliseconds kTestLimitCeiling{3'600'000};

// The process's test-only limits: each one its variable sets, or none.
struct TestLimits {
  std::optional<std::chrono::milliseconds> write_stall;
  std::optional<std::chrono::milliseconds> dfu_silence;
  std::optional<std::chrono::milliseconds> ota_pause;
  std::optional<std::chrono::milliseconds> spare_idle;
  std::optional<std::chrono::milliseconds> attempt;
};

// One test-only variable: its name, where its value goes, and the real limit it replaces, said
// as a record says it (with its value, which a test checks against the limit's own constant).
struct TestKnob {
  const char* env;
  std::optional<std::chrono::milliseconds> TestLimits::*limit;
  std::string_view replaces;
};

std::span<const TestKnob> test_knobs();

// The value a variable's text gives: digits alone, 1 to kTestLimitCeiling; none otherwise
// (a sign, a space, a unit, an empty text, zero, or more than the ceiling).
std::optional<std::chrono::milliseconds> parse_test_limit(std::string_view text);

// The limits read when the library loaded.
const TestLimits& test_limits();

// Logs, once per process, a WARNING for each test-only variable that was set when the library
// loaded: the limit in effect and the one it replaces, or the value that was ignored. Records
// made before the log facade has its logger are dropped, so this runs once the log bridge is
// installed (at import).
void log_test_limits();

}  // namespace dvr::utils
