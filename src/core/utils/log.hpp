// The levelled log facade every part of the SDK logs through.
//
// A record is built only when the facade's maximum level admits it, so a disabled record
// costs one relaxed load and a comparison. Records go to the one installed logger (the
// Python bridge once the module is imported); before that they are discarded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace dvr::log {

enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Off admits nothing; any other filter admits every level whose number is at most its own.
enum class LevelFilter : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr bool admits(LevelFilter filter, Level level) {
  return static_cast<uint8_t>(level) <= static_cast<uint8_t>(filter);
}

struct Record {
  Level level;
  std::string_view target;   // emitting module path, e.g. "do_vereva_riv::proto::msg_parser"
  std::string_view message;  // formatted text
  const char* file;          // source file, or nullptr
  std::optional<uint32_t> line;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// The text the facade reports when a logger is installed a second time.
inline constexpr std::string_view kSetLoggerError =
    "attempted to set a logger after the logging system was already initialized";

// Installs the process-wide logger: uninstalled -> installing -> installed, once. On failure
// the logger is dropped and false is returned (callers panic with kSetLoggerError).
bool set_logger(std::unique_ptr<Logger> logger);
bool logger_installed();

namespace detail {
extern std::atomic<uint8_t> max_level;
void dispatch(Level level, std::string_view target, const char* file, uint32_t line, std::string message);
}  // namespace detail

inline LevelFilter max_level() { return static_cast<LevelFilter>(detail::max_level.load(std::memory_order_relaxed)); }
void set_max_level(LevelFilter filter);
inline bool enabled(Level level) { return admits(max_level(), level); }

}  // namespace dvr::log

// Emits a record with this statement's source file and line. The arguments are formatted
// only when the level is admitted.
#define DVR_LOG(level, target, ...)                                                             \
  do {                                                                                          \
    if (::dvr::log::enabled(level))                                                             \
      ::dvr::log::detail::dispatch(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)

// Emits a record that names a fixed source file and line, for records whose location is
// part of the module's observable behaviour.
#define DVR_LOG_AT(level, target, file, line, ...)                                          \
  do {                                                                                      \
    if (::dvr::log::enabled(level))                                                         \
      ::dvr::log::detail::dispatch(level, target, file, line, ::fmt::format(__VA_ARGS__));  \
  } while (0)

#define DVR_ERROR(target, ...) DVR_LOG(::dvr::log::Level::Error, target, __VA_ARGS__)
#define DVR_WARN(target, ...) DVR_LOG(::dvr::log::Level::Warn, target, __VA_ARGS__)
#define DVR_INFO(target, ...) DVR_LOG(::dvr::log::Level::Info, target, __VA_ARGS__)
#define DVR_DEBUG(target, ...) DVR_LOG(::dvr::log::Level::Debug, target, __VA_ARGS__)
#define DVR_TRACE(target, ...) DVR_LOG(::dvr::log::Level::Trace, target, __VA_ARGS__)
