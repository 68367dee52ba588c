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

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "serial/serial_port.hpp"
#include "utils/async_mutex.hpp"
#include "utils/error.hpp"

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
  // The last of the slaves' bounds.
  Clock::time_point latest() const {
    Clock::time_point last{};
    for (int slave = 0; slave < 256; ++slave) last = std::max(last, until(static_cast<uint8_t>(slave)));
    return last;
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

class LineTurn;

// What the line was last set to, by whom: the rate asked for and the rates the driver reported
// right after it set them (a USB adapter may round: a CP2102N reads 115200 back as 115384).
// Touched by the holder of the line's turn only, and by the open that made the line.
struct LineSettings {
  uint32_t asked = 0;  // 0: not known (set by another process, or never set by this one)
  uint32_t ispeed = 0;
  uint32_t ospeed = 0;
};

class SerialLine {
 public:
  explicit SerialLine(std::shared_ptr<QuietBounds> bounds = std::make_shared<QuietBounds>())
      : quiet(std::move(bounds)) {}

  // Fair: turns are granted in the order they were asked for.
  utils::AsyncMutex turn;
  // The bounds outlive the line while one has not passed: a client opened on the device once
  // the last one has closed gets them again, as a late reply does not care who opened the port.
  std::shared_ptr<QuietBounds> quiet;

 private:
  friend class LineTurn;
  friend struct LineOpener;
  // The device's settings and its input queue belong to the holder of the turn: only a held
  // turn reaches them (LineTurn::keep_rate, LineTurn::discard_input).
  LineSettings settings_;
};

// A line's turn, held until destroyed (or moved from); keeps the line alive as long.
//
// The one way to the line's settings and its input queue, which every descriptor on the
// device shares: a client of another slave opened at another rate, or an update at its own,
// would otherwise change them under an exchange in flight.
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

  // Puts the line, through `fd` (a descriptor on its device), at raw 8N1 and `baud_rate`
  // unless it is there already: that is, unless this process set it to that rate last and the
  // driver still reports the rates it reported then (one TCGETS2). Errors are ignored: the
  // exchange that follows fails on such a port by itself. A turn that holds nothing is a
  // broken invariant (Panic).
  void keep_rate(int fd, uint32_t baud_rate) const;
  // Discards the bytes the device received that nobody has read. Errors are ignored: a port
  // that cannot flush has nothing buffered that a later read could mistake for a reply.
  void discard_input(int fd) const;

 private:
  void check_held() const;

  std::shared_ptr<SerialLine> line_;  // (declared first: released after the turn)
  utils::AsyncMutex::Guard guard_;
};

// Waits for the line's turn, in line behind earlier askers. A cancelled wait gives a turn
// that holds nothing.
asio::awaitable<LineTurn> take_turn(std::shared_ptr<SerialLine> line);

// A device opened by this process: the descriptor, and its line where the open joined it.
struct OpenedDevice {
  UniqueFd fd;
  std::shared_ptr<SerialLine> line;
};

// How an open meets the device's line in this process.
enum class LineUse {
  Join,       // a hand client: the open joins the device's line (made anew when none is held)
  Stream,     // a byte stream: refused where a hand client holds the line
  UnderTurn,  // a port of the holder of the line's turn (an update's own): refused elsewhere
};

// Opens `path` at `baud_rate` bits per second: non-blocking, no controlling terminal.
//
// The device is set up (raw 8N1 at the rate, no flow control, DTR asserted), inside a window
// of exclusive use so that no other opener sees it half set up, only when no hand client of
// this process holds its line: a held line's settings and input belong to the holder of its
// turn, and each exchange sets the rate it needs under the turn. A byte stream's device
// (`LineUse::Stream`) also loses the input it held: a stream starts afresh. A stream is refused
// where a hand client holds the line (it would read the hands' replies); a port for the holder
// of a turn (`LineUse::UnderTurn`, with `turn`) is refused where the device is not that turn's
// line. Exclusive use is released after every open, so other processes may open the port too.
//
// Opens of one device in this process never meet each other's exclusive window: they take
// one lock per device, in the order they came. Another program's window makes the open fail with EBUSY; the
// open tries again until DEVICE_BUSY_RETRY has passed since it began, its wait for the lock
// included, then fails with a text that says so.
//
// A device is known by its device number, whatever node or path names it (a terminal's alias
// such as /dev/tty by the terminal behind it); anything else (a file in a test) by its file
// system and inode. Errors carry the operating system's text, e.g. "No such file or directory
// (os error 2)".
Result<OpenedDevice> open_device(const std::string& path, uint32_t baud_rate, LineUse use,
                                 const LineTurn* turn = nullptr);

inline constexpr std::chrono::milliseconds DEVICE_BUSY_RETRY{200};

}  // namespace dvr::serial
