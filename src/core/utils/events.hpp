// Structured events: levelled events with fields inside nested spans, delivered to one
// process-wide subscriber. Separate from the log facade; the console formatter of
// `init_desktop_logging` is such a subscriber.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.hpp"

namespace dvr::events {

struct Field {
  std::string name;
  std::string value;
};

struct SpanData {
  std::string name;
  std::vector<Field> fields;
};

struct Event {
  log::Level level;
  std::string_view target;
  const char* file;
  uint32_t line;
  std::string message;
  std::vector<Field> fields;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual bool enabled(log::Level level) const = 0;
  // `spans` lists the enclosing spans of the emitting thread, outermost first.
  virtual void on_event(const Event& event, std::span<const SpanData> spans) = 0;
};

// Installs the process-wide default subscriber; false when one is installed already.
bool set_global_default(std::unique_ptr<Subscriber> subscriber);
bool has_global_default();

bool enabled(log::Level level);
void emit(Event event);

// Enters a span on the calling thread for the guard's lifetime.
class SpanGuard {
 public:
  SpanGuard(std::string name, std::vector<Field> fields = {});
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
};

}  // namespace dvr::events
