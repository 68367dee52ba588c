// Process-wide state of the log facade.
#include "utils/log.hpp"

#include <thread>

namespace dvr::log {
namespace {

enum State : uint8_t { kUninstalled = 0, kInstalling = 1, kInstalled = 2 };

std::atomic<uint8_t> state{kUninstalled};
// Written once, before `state` becomes kInstalled (release); read after an acquire load.
Logger* installed = nullptr;

}  // namespace

namespace detail {
std::atomic<uint8_t> max_level{static_cast<uint8_t>(LevelFilter::Off)};

void dispatch(Level level, std::string_view target, const char* file, uint32_t line, std::string message) {
  if (state.load(std::memory_order_acquire) != kInstalled) return;
  installed->log(Record{level, target, message, file, line});
}
}  // namespace detail

bool set_logger(std::unique_ptr<Logger> logger) {
  uint8_t expected = kUninstalled;
  if (state.compare_exchange_strong(expected, kInstalling, std::memory_order_acq_rel)) {
    installed = logger.release();  // owned by the facade for the rest of the process
    state.store(kInstalled, std::memory_order_release);
    return true;
  }
  // Another installer is mid-way: wait until it has finished, then report the failure.
  while (state.load(std::memory_order_acquire) == kInstalling) std::this_thread::yield();
  return false;
}

bool logger_installed() { return state.load(std::memory_order_acquire) == kInstalled; }

void set_max_level(LevelFilter filter) {
  detail::max_level.store(static_cast<uint8_t>(filter), std::memory_order_relaxed);
}

}  // namespace dvr::log
