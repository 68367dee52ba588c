// Captures the SDK's log records in a test: one capturing logger per test process.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/log.hpp"

namespace dvr::testing {

struct LoggedRecord {
  log::Level level;
  std::string target;
  std::string message;
};

// Installs the capturing logger on first use (the facade takes one logger per process; ctest
// runs each test in a process of its own) and starts a fresh capture at `max`.
class LogCapture {
 public:
  explicit LogCapture(log::LevelFilter max = log::LevelFilter::Trace) {
    static const bool installed = log::set_logger(std::make_unique<Sink>());
    (void)installed;
    std::lock_guard lock(state().mutex);
    state().records.clear();
    state().active = true;
    log::set_max_level(max);
  }
  ~LogCapture() {
    std::lock_guard lock(state().mutex);
    state().active = false;
  }

  // Messages of `target` at `level`, in order.
  std::vector<std::string> messages(const std::string& target, log::Level level) const {
    std::lock_guard lock(state().mutex);
    std::vector<std::string> out;
    for (auto& r : state().records)
      if (r.target == target && r.level == level) out.push_back(r.message);
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    bool active = false;
    std::vector<LoggedRecord> records;
  };
  static State& state() {
    static State s;
    return s;
  }
  struct Sink : log::Logger {
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& r) override {
      std::lock_guard lock(state().mutex);
      if (state().active) state().records.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    void flush() override {}
  };
};

}  // namespace dvr::testing
