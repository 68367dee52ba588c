// One serial line shared by every client of this process that opens it: whoever holds its
// turn has the line to itself, from a request to the end of its reply.
//
// Why: the clients of one line each open their own descriptor, but the device has one input
// queue. Two clients reading at once take each other's replies, and a reply of the right
// length and slave passes every check. So each exchange takes the line's turn first.
//
// A line is the device, not its name: two paths to one device ("/dev/ttyUSB0", a symlink to
// it) are one line. Other processes may still open the device; they do not take turns.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "utils/async_mutex.hpp"

namespace dvr::serial {

// By slave id: until then a late reply of that slave to an attempt that ended without its own
// reply may still come, so no request to that slave is sent on the line before, and what
// arrives while one waits is dropped (modbus/modbus_ctx.hpp). A reply names its slave: the
// line's other slaves are asked meanwhile.
//
// Written by the holder of the line's turn only. Atomic, as the registry of lines reads them
// without the turn, to tell when they have all passed.
class QuietBounds {
 public:
  using Clock = std::chrono::steady_clock;
  Clock::time_point until(uint8_t slave) const {
    return Clock::time_point(Clock::duration(until_[slave].load(std::memory_order_relaxed)));
  }
  // Keeps `slave` quiet until `until` at least.
  void extend(uint8_t slave, Clock::time_point until) {
    if (until > this->until(slave)) until_[slave].store(until.time_since_epoch().count(), std::memory_order_relaxed);
  }
  bool passed(Clock::time_point now) const {
    for (uint8_t slave = 0;; ++slave) {
      if (until(slave) > now) return false;
      if (slave == 255) return true;
    }
  }

 private:
  std::array<std::atomic<Clock::rep>, 256> until_{};
};

struct SerialLine {
  explicit SerialLine(std::shared_ptr<QuietBounds> bounds = std::make_shared<QuietBounds>())
      : quiet(std::move(bounds)) {}

  // Fair: turns are granted in the order they were asked for.
  utils::AsyncMutex turn;
  // The bounds outlive the line while one has not passed: a client opened on the device once
  // the last one has closed gets them again, as a late reply does not care who opened the port.
  std::shared_ptr<QuietBounds> quiet;
};

// The line of the device that `fd` is open on: the one this process already knows while a
// client holds it, else a new one. Never fails: a descriptor that cannot be examined gets a
// line of its own.
std::shared_ptr<SerialLine> serial_line_of(int fd);

// A line's turn, held until destroyed (or moved from); keeps the line alive as long.
class LineTurn {
 public:
  LineTurn() = default;
  LineTurn(std::shared_ptr<SerialLine> line, utils::AsyncMutex::Guard guard)
      : line_(std::move(line)), guard_(std::move(guard)) {}
  LineTurn(LineTurn&&) noexcept = default;
  LineTurn& operator=(LineTurn&& other) noexcept {
    guard_ = std::move(other.guard_);  // gives back a turn held so far, while its line lives
    line_ = std::move(other.line_);
    return *this;
  }
  explicit operator bool() const { return guard_.owns_lock(); }
  // Whether this is a held turn of `line`.
  bool holds(const SerialLine& line) const { return guard_.owns_lock() && line_.get() == &line; }

 private:
  std::shared_ptr<SerialLine> line_;  // (declared first: released after the turn)
  utils::AsyncMutex::Guard guard_;
};

// Waits for the line's turn, in line behind earlier askers. A cancelled wait gives a turn
// that holds nothing.
asio::awaitable<LineTurn> take_turn(std::shared_ptr<SerialLine> line);

}  // namespace dvr::serial
