// Console formatter for structured events.
#include "utils/logging_desktop.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/chrono.h>

#include "utils/error.hpp"

namespace dvr::log {
namespace {

// Names are padded on the left to five characters, so " WARN" and "ERROR" take the same width and
// the text after them lines up. The empty return is reached only by a value outside the
// enumerators.
constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "";
}

constexpr std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// These switch attributes on until kReset clears all of them at once, so each styled piece below
// carries its own reset.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

// The space goes before every field but the first, giving "a=1 b=2" with no stray blank at either
// end. Values are appended as they are, without quotes or escapes.
void append_fields(std::string& out, const std::vector<events::Field>& fields, bool ansi) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ' ';
    first = false;
    if (ansi) fmt::format_to(std::back_inserter(out), "{}{}{}{}={}", kItalic, f.name, kReset, kDim, kReset);
    else fmt::format_to(std::back_inserter(out), "{}=", f.name);
    out += f.value;
  }
}

}  // namespace

ConsoleFormatter::ConsoleFormatter(LevelFilter max_level, bool ansi, std::FILE* out)
    : max_level_(max_level), ansi_(ansi), out_(out) {}

// This is the only place the maximum level is applied: format and on_event print whatever they are
// given.
bool ConsoleFormatter::enabled(Level level) const { return admits(max_level_, level); }

std::string ConsoleFormatter::format(const events::Event& event, std::span<const events::SpanData> spans) const {
  std::string out;
  // The cast fixes the precision: %S then prints six decimals, as in 12:00:01.000250. fmt renders
  // system_clock time as UTC, which the literal Z states.
  auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto stamp = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
  if (ansi_) fmt::format_to(std::back_inserter(out), "{}{}{} ", kDim, stamp, kReset);
  else fmt::format_to(std::back_inserter(out), "{} ", stamp);

  if (ansi_) fmt::format_to(std::back_inserter(out), "{}{}{} ", level_colour(event.level), level_name(event.level), kReset);
  else fmt::format_to(std::back_inserter(out), "{} ", level_name(event.level));

  for (const auto& span : spans) {
    if (ansi_) fmt::format_to(std::back_inserter(out), "{}{}{}", kBold, span.name, kReset);
    else out += span.name;
    if (!span.fields.empty()) {
      // Doubled braces are fmt's escape for a literal one, so both branches print the same visible
      // character.
      out += ansi_ ? fmt::format("{}{{{}", kBold, kReset) : "{";
      append_fields(out, span.fields, ansi_);
      out += ansi_ ? fmt::format("{}}}{}", kBold, kReset) : "}";
    }
    // Each span ends in a colon, and one space follows the last: "outer{a=1}:inner: ".
    out += ansi_ ? fmt::format("{}:{}", kDim, kReset) : ":";
  }
  if (!spans.empty()) out += ' ';

  if (ansi_) fmt::format_to(std::back_inserter(out), "{}{}:{} ", kDim, event.target, kReset);
  else fmt::format_to(std::back_inserter(out), "{}: ", event.target);
  if (event.file != nullptr) {
    if (ansi_) fmt::format_to(std::back_inserter(out), "{}{}:{}:{} ", kDim, event.file, event.line, kReset);
    else fmt::format_to(std::back_inserter(out), "{}:{}: ", event.file, event.line);
  }
  out += event.message;
  if (!event.fields.empty()) {
    if (!event.message.empty()) out += ' ';
    append_fields(out, event.fields, ansi_);
  }
  return out;
}

void ConsoleFormatter::on_event(const events::Event& event, std::span<const events::SpanData> spans) {
  std::string line = format(event, spans);
  line += '\n';
  // The whole line goes out in one call, which stdio performs under the stream's lock, so lines
  // from different threads don't mix.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

bool colour_enabled_from_env() {
  const char* v = std::getenv("NO_COLOR");
  // Only emptiness counts: NO_COLOR=0 turns colours off too.
  return v == nullptr || v[0] == '\0';
}

void init_desktop_logging(Level level) {
  static std::once_flag once;
  std::call_once(once, [level] {
    // The cast holds because both enums number their levels alike: Info is 3 in each.
    auto formatter = std::make_unique<ConsoleFormatter>(static_cast<LevelFilter>(level), colour_enabled_from_env(), stdout);
    if (!events::set_global_default(std::move(formatter))) panic("Failed to set subscriber");
  });
}

}  // namespace dvr::log
