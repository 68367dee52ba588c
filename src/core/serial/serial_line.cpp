// The process's serial lines, found by device identity, and the opens that meet them.
#include "serial/serial_line.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "serial/termios2.hpp"
#include "utils/fork.hpp"
#include "utils/per_process.hpp"

namespace dvr::serial {

// Writes what an open set the line to, for the turns that follow (LineTurn::keep_rate).
struct LineOpener {
  static void record(SerialLine& line, const LineSettings& settings) { line.settings_ = settings; }
};

namespace {

// A character device is named by its device number, whatever node it is opened through;
// anything else (a file in a test) by its file system and inode.
using LineKey = std::tuple<bool, dev_t, ino_t>;

LineKey key_of(const struct stat& st) {
  return S_ISCHR(st.st_mode) ? LineKey{true, st.st_rdev, 0} : LineKey{false, st.st_dev, st.st_ino};
}

struct LineEntry {
  std::weak_ptr<SerialLine> line;
  // The line's late-reply bounds, kept while one of them has not passed, whatever happens to
  // the device's node meanwhile (udev applying a rule again, chmod, touch): a late reply does
  // not care. A node made anew with the same number (a pseudo-terminal's number coming round
  // again) meets at most the one bound left.
  std::shared_ptr<QuietBounds> bounds;
  // Held across an open of the device and its set-up (open_device). Its holder waits for no
  // lock, only for its system calls and the short pauses between tries of a busy device; it
  // never calls into Python (no log record), so a thread that holds the interpreter lock may
  // wait for it.
  std::shared_ptr<std::mutex> opening = std::make_shared<std::mutex>();
};

struct LineRegistry {
  std::mutex mutex;  // taken after a device's `opening`, never before it
  // An entry goes once its line is gone, its bounds have passed and no open holds it.
  std::map<LineKey, LineEntry> lines;

  // Drops the entries nothing needs any more; under `mutex`.
  void prune(std::chrono::steady_clock::time_point now) {
    std::erase_if(lines, [now](const auto& entry) {
      const LineEntry& e = entry.second;
      return e.line.expired() && (!e.bounds || e.bounds->passed(now)) && e.opening.use_count() == 1;
    });
  }
};

// Per process: a forked child's clients are not its parent's, and a turn held by one of the
// parent's threads would never be given back in the child. The cell is made when the library
// loads, as every process-wide cell is (utils/per_process.hpp).
PerProcess<LineRegistry>* const registries = new PerProcess<LineRegistry>();

LineRegistry& registry() { return registries->get(); }

std::shared_ptr<std::mutex> opening_lock(const LineKey& key) {
  LineRegistry& lines = registry();
  std::lock_guard lock(lines.mutex);
  lines.prune(std::chrono::steady_clock::now());
  return lines.lines[key].opening;
}

// The line of `key` that a hand client of this process holds, if any.
std::shared_ptr<SerialLine> held_line(const LineKey& key) {
  LineRegistry& lines = registry();
  std::lock_guard lock(lines.mutex);
  auto found = lines.lines.find(key);
  return found == lines.lines.end() ? nullptr : found->second.line.lock();
}

// The held line of `key`, or a new one with the device's bounds.
std::shared_ptr<SerialLine> join_line(const LineKey& key) {
  LineRegistry& lines = registry();
  std::lock_guard lock(lines.mutex);
  LineEntry& entry = lines.lines[key];
  std::shared_ptr<SerialLine> line = entry.line.lock();
  if (!line) {
    if (!entry.bounds) entry.bounds = std::make_shared<QuietBounds>();
    line = std::make_shared<SerialLine>(entry.bounds);
    entry.line = line;
  }
  return line;
}

// Opens the node, trying again while another process holds the device in its exclusive window.
Result<UniqueFd> open_node(const std::string& path) {
  const auto give_up = std::chrono::steady_clock::now() + DEVICE_BUSY_RETRY;
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EBUSY) return fail(os_error_text(err));
    if (std::chrono::steady_clock::now() >= give_up)
      return fail(os_error_text(err) + ": another program keeps the port for its exclusive use");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Sets the device up inside its exclusive window: raw 8N1 at `baud_rate`, DTR. Returns what the
// driver reports after the rate was set.
Result<LineSettings> set_up(int fd, uint32_t baud_rate) {
  // Exclusive while the line is set up, so no other opener sees a half-configured port.
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(os_error_text(errno));
  if (int err = detail::set_raw_line(fd, baud_rate)) return fail(os_error_text(err));
  LineSettings settings{baud_rate, 0, 0};
  if (detail::get_line_speed(fd, &settings.ispeed, &settings.ospeed) != 0) settings.asked = 0;
  // A pseudo-terminal has no modem lines and refuses with ENOTTY: a port without DTR.
  int dtr = TIOCM_DTR;
  if (::ioctl(fd, TIOCMBIS, &dtr) != 0 && errno != ENOTTY) return fail(os_error_text(errno));
  return settings;
}

}  // namespace

Result<OpenedDevice> open_device(const std::string& path, uint32_t baud_rate, LineUse use) {
  if (baud_rate == 0) return fail("Invalid argument: baud rate 0");
  // The node may name another device by the time it is opened (a replugged adapter): the
  // lock taken must be the opened device's, so the open is made again under the right one.
  for (int tries = 0;; ++tries) {
    struct stat named{};
    if (::stat(path.c_str(), &named) != 0) return fail(os_error_text(errno));
    const LineKey key = key_of(named);
    const std::shared_ptr<std::mutex> opening = opening_lock(key);
    check_may_wait("a device's open lock");
    std::lock_guard open_lock(*opening);

    auto fd = open_node(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    struct stat opened{};
    if (::fstat(fd->get(), &opened) != 0) return fail(os_error_text(errno));
    if (key_of(opened) != key && tries < 3) continue;

    const bool held = held_line(key) != nullptr;
    OpenedDevice device{std::move(*fd), use == LineUse::Join ? join_line(key) : nullptr};
    if (!held) {
      auto settings = set_up(device.fd.get(), baud_rate);
      if (!settings) return std::unexpected(std::move(settings.error()));
      if (use == LineUse::Beside) detail::flush_input_queue(device.fd.get());
      if (device.line) LineOpener::record(*device.line, *settings);
    }
    // Shared again (also after an open that set nothing up), so that other processes may open
    // the port as well.
    if (::ioctl(device.fd.get(), TIOCNXCL) != 0) return fail(os_error_text(errno));
    return device;
  }
}

void LineTurn::check_held() const {
  if (!guard_.owns_lock()) panic("the line's settings were asked for without its turn");
}

void LineTurn::keep_rate(int fd, uint32_t baud_rate) const {
  check_held();
  LineSettings& last = line_->settings_;
  uint32_t ispeed = 0, ospeed = 0;
  if (fd < 0 || detail::get_line_speed(fd, &ispeed, &ospeed) != 0) return;
  if (last.asked == baud_rate && ispeed == last.ispeed && ospeed == last.ospeed) return;
  last = LineSettings{};
  if (detail::set_raw_line(fd, baud_rate) != 0) return;
  if (detail::get_line_speed(fd, &ispeed, &ospeed) == 0) last = LineSettings{baud_rate, ispeed, ospeed};
}

void LineTurn::discard_input(int fd) const {
  check_held();
  if (fd >= 0) detail::flush_input_queue(fd);
}

asio::awaitable<LineTurn> take_turn(std::shared_ptr<SerialLine> line) {
  utils::AsyncMutex::Guard guard = co_await line->turn.async_guard();
  co_return LineTurn(std::move(line), std::move(guard));
}

}  // namespace dvr::serial
