// The console formatter for structured events, installed once per process by `init_config`.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "utils/events.hpp"

namespace dvr::log {

// One event per line: timestamp, level, enclosing spans with their fields, target,
// source file and line, message and fields. Thread names and ids are not printed.
class ConsoleFormatter : public events::Subscriber {
 public:
  ConsoleFormatter(LevelFilter max_level, bool ansi, std::FILE* out);
  bool enabled(Level level) const override;
  void on_event(const events::Event& event, std::span<const events::SpanData> spans) override;

  // The line printed for an event, without the trailing newline.
  std::string format(const events::Event& event, std::span<const events::SpanData> spans) const;

 private:
  LevelFilter max_level_;
  bool ansi_;
  std::FILE* out_;
};

// Colour codes are on unless NO_COLOR is set to a non-empty text.
bool colour_enabled_from_env();

// Installs the console formatter at the given maximum level on the first call in the
// process; later calls return at once. Panics with "Failed to set subscriber" when another
// default subscriber is installed already.
void init_desktop_logging(Level level);

}  // namespace dvr::log
