// Captures the log facade's records in tests.
//
// The facade takes one logger per process; ctest runs every test in a process of its own, so
// the first LogCapture of a process installs the capturing logger and later ones reuse it.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.hpp"

namespace dvr::testing {

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& l, std::ostream* os) {
  *os << "{" << static_cast<int>(l.level) << ", " << l.target << ", \"" << l.message << "\"}";
}

class LogCapture {
 public:
  LogCapture() {
    Sink& s = sink();
    std::call_once(s.once, [&s] { s.installed = log::set_logger(std::make_unique<Capturing>(&s)); });
    std::lock_guard lock(s.mutex);
    s.lines.clear();
    log::set_max_level(log::LevelFilter::Trace);
  }

  // False when another logger owned the facade before (the test binary was run as one
  // process); tests that inspect records skip then.
  static bool available() { return sink().installed; }

  // The records of `target` since this capture began, or since the last clear().
  std::vector<LogLine> lines(std::string_view target) const {
    std::lock_guard lock(sink().mutex);
    std::vector<LogLine> out;
    for (const auto& l : sink().lines)
      if (l.target == target) out.push_back(l);
    return out;
  }

  // As lines(), leaving out records more verbose than `max`.
  std::vector<LogLine> lines(std::string_view target, log::Level max) const {
    std::vector<LogLine> out;
    for (auto& l : lines(target))
      if (static_cast<int>(l.level) <= static_cast<int>(max)) out.push_back(l);
    return out;
  }

  void clear() {
    std::lock_guard lock(sink().mutex);
    sink().lines.clear();
  }

 private:
  struct Sink {
    std::once_flag once;
    bool installed = false;
    std::mutex mutex;
    std::vector<LogLine> lines;
  };
  static Sink& sink() {
    static Sink s;
    return s;
  }
  struct Capturing : log::Logger {
    Sink* s;
    explicit Capturing(Sink* sink) : s(sink) {}
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& r) override {
      std::lock_guard lock(s->mutex);
      s->lines.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    void flush() override {}
  };
};

#define DVR_REQUIRE_LOG_CAPTURE(capture)                                                 \
  do {                                                                                  \
    if (!::dvr::testing::LogCapture::available())                                       \
      GTEST_SKIP() << "another logger owns the log facade in this process; run via ctest"; \
  } while (0)

}  // namespace dvr::testing
