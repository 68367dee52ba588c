// The test-only limits: read as the library loads, told once the log bridge is there.
#include "utils/test_knob.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "utils/log.hpp"

namespace dvr::utils {
namespace {

constexpr const char* kTarget = "do_vereva_riv::utils::test_knob";

constexpr std::array<TestKnob, 5> kKnobs{{
    {kWriteStallTestEnv, &TestLimits::write_stall, "the 10000 ms write stall limit of the links and the firmware update"},
    {kDfuSilenceTestEnv, &TestLimits::dfu_silence, "the firmware update's 30000 ms silence bound"},
    {kOtaPauseTestEnv, &TestLimits::ota_pause, "the OTA road's 200 ms pause"},
    {kSpareIdleTestEnv, &TestLimits::spare_idle, "the 5000 ms idle time after which a spare thread ends"},
    {kAttemptTestEnv, &TestLimits::attempt, "the hand's 50 ms attempt limit"},
}};

// A variable that was set, as the library found it.
struct Finding {
  const TestKnob* knob;
  std::string text;
  bool in_effect;
};

struct Loaded {
  TestLimits limits;
  std::vector<Finding> findings;
};

Loaded read_environment() {
  Loaded loaded;
  for (const TestKnob& knob : kKnobs) {
    const char* text = std::getenv(knob.env);
    if (text == nullptr) continue;
    const std::optional<std::chrono::milliseconds> value = parse_test_limit(text);
    loaded.limits.*knob.limit = value;
    loaded.findings.push_back(Finding{&knob, text, value.has_value()});
  }
  return loaded;
}

// Read when the library loads, not at a first use (a value made lazily could be copied half
// made into a forked child: see utils/fork.hpp). Nothing reads it before: the limits are used
// from the first client, stream or update on.
const Loaded loaded = read_environment();

std::atomic<bool> told{false};

}  // namespace

std::span<const TestKnob> test_knobs() { return kKnobs; }

std::optional<std::chrono::milliseconds> parse_test_limit(std::string_view text) {
  if (text.empty()) return std::nullopt;
  long long ms = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    ms = ms * 10 + (c - '0');
    // Past the ceiling, stop before the sum can grow further: no text overflows.
    if (ms > kTestLimitCeiling.count()) return std::nullopt;
  }
  if (ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

const TestLimits& test_limits() { return loaded.limits; }

void log_test_limits() {
  if (told.exchange(true)) return;
  for (const Finding& found : loaded.findings) {
    if (found.in_effect) {
      DVR_WARN(kTarget, "test-only limit {}={} in effect: replaces {}", found.knob->env, found.text,
               found.knob->replaces);
    } else {
      DVR_WARN(kTarget,
               "test-only limit {}={:?} ignored, not a whole number of milliseconds from 1 to {}: {} stays",
               found.knob->env, found.text, kTestLimitCeiling.count(), found.knob->replaces);
    }
  }
}

}  // namespace dvr::utils
