// The process's serial lines, found by device identity, and the opens that meet them.
#include "serial/serial_line.hpp"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "serial/termios2.hpp"
#include "utils/fork.hpp"
#include "utils/own_thread.hpp"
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

// The device `fd` is open on. A terminal is named by the device behind the node it was opened
// through (TIOCGDEV): an alias such as /dev/tty names the terminal it stands for, whose line it
// shares.
Result<LineKey> device_key(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  unsigned int dev = 0;
  if (S_ISCHR(st.st_mode) && ::ioctl(fd, TIOCGDEV, &dev) == 0) {
    // The kernel's encoding of a device number: minor bits 0-7 and 20-31, major bits 8-19.
    const unsigned int major = (dev & 0xfff00u) >> 8, minor = (dev & 0xffu) | ((dev >> 12) & 0xfff00u);
    return LineKey{true, makedev(major, minor), 0};
  }
  return key_of(st);
}

// A device's open lock: opens take it in the order they came to it, a ticket each. An open
// then waits only for opens that began before it, each of which gives up on a busy device by a
// deadline earlier than its own; a lock that newcomers could take first would make it wait out
// their tries as well, as long as they keep coming.
struct OpenQueue {
  std::mutex mutex;
  std::condition_variable turn;
  uint64_t next = 0;     // the ticket the next open takes
  uint64_t serving = 0;  // the ticket whose open holds the lock
};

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
  std::shared_ptr<OpenQueue> opening = std::make_shared<OpenQueue>();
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

std::shared_ptr<OpenQueue> opening_lock(const LineKey& key) {
  LineRegistry& lines = registry();
  std::lock_guard lock(lines.mutex);
  lines.prune(std::chrono::steady_clock::now());
  return lines.lines[key].opening;
}

// A device's open lock, held: taken in turn (OpenQueue).
class OpenLock {
 public:
  explicit OpenLock(const LineKey& key) { take(key); }
  ~OpenLock() { release(); }
  OpenLock(const OpenLock&) = delete;
  OpenLock& operator=(const OpenLock&) = delete;

  // Gives this lock up and takes the lock of `key` instead, at the end of its queue.
  void move_to(const LineKey& key) {
    release();
    take(key);
  }

 private:
  void take(const LineKey& key) {
    queue_ = opening_lock(key);
    check_may_wait("a device's open lock");
    std::unique_lock lock(queue_->mutex);
    const uint64_t ticket = queue_->next++;
    queue_->turn.wait(lock, [&] { return queue_->serving == ticket; });
  }
  void release() {
    {
      std::lock_guard lock(queue_->mutex);
      ++queue_->serving;
    }
    queue_->turn.notify_all();
  }

  std::shared_ptr<OpenQueue> queue_;
};

// The line of `key` that a hand client of this process holds, if any.
std::shared_ptr<SerialLine> held_line(const LineKey& key) {
  LineRegistry& lines = registry();
  std::lock_guard lock(lines.mutex);
  auto found = lines.lines.find(key);
  return found == lines.lines.end() ? nullptr : found->second.line.lock();
}

// The held line of `key` (second: true), or a new one with the device's bounds (false).
std::pair<std::shared_ptr<SerialLine>, bool> join_line(const LineKey& key) {
  LineRegistry& lines = registry();
  std::lock_guard lock(lines.mutex);
  LineEntry& entry = lines.lines[key];
  if (std::shared_ptr<SerialLine> line = entry.line.lock()) return {std::move(line), true};
  if (!entry.bounds) entry.bounds = std::make_shared<QuietBounds>();
  auto line = std::make_shared<SerialLine>(entry.bounds);
  entry.line = line;
  return {std::move(line), false};
}

// Opens the node, trying again until `give_up` while another program holds the device in its
// exclusive window.
Result<UniqueFd> open_node(const std::string& path, std::chrono::steady_clock::time_point give_up) {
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
  // Exclusive while the line is set up, so no other opener sees a half-configured port; shared
  // again however the set-up ends (the flag outlives this descriptor while another is open, and
  // would turn every later open away).
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(os_error_text(errno));
  auto settings = [fd, baud_rate]() -> Result<LineSettings> {
    if (int err = detail::set_raw_line(fd, baud_rate)) return fail(os_error_text(err));
    LineSettings set{baud_rate, 0, 0};
    if (detail::get_line_speed(fd, &set.ispeed, &set.ospeed) != 0) set.asked = 0;
    // A pseudo-terminal has no modem lines and refuses with ENOTTY: a port without DTR.
    int dtr = TIOCM_DTR;
    if (::ioctl(fd, TIOCMBIS, &dtr) != 0 && errno != ENOTTY) return fail(os_error_text(errno));
    return set;
  }();
  if (::ioctl(fd, TIOCNXCL) != 0 && settings) return fail(os_error_text(errno));
  return settings;
}

}  // namespace

Result<OpenedDevice> open_device(const std::string& path, uint32_t baud_rate, LineUse use, const LineTurn* turn) {
  if (baud_rate == 0) return fail("Invalid argument: baud rate 0");
  // One bound for the whole open, the waits for the device's open lock and for another
  // program's exclusive window together.
  const auto give_up = std::chrono::steady_clock::now() + DEVICE_BUSY_RETRY;
  // The waits below (for the device's lock, for another program's window, for a slow
  // adapter's open) hold this thread up for up to DEVICE_BUSY_RETRY: on one of the library's
  // threads, the rest of its work goes on on another meanwhile (utils/runtime.hpp), as during
  // a call into Python, so opens of a busy device queue on no worker.
  ForeignCall held_up;
  // The node names the device it is opened through, as far as it can be told before the open:
  // opens of one device then take turns around their exclusive windows, and meet none.
  struct stat named{};
  if (::stat(path.c_str(), &named) != 0) return fail(os_error_text(errno));
  LineKey key = key_of(named);
  OpenLock open_lock(key);
  auto fd = open_node(path, give_up);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // The device the node turned out to name (an alias's terminal, or another device plugged in
  // meanwhile) is the one whose line and lock count from here on.
  auto opened = device_key(fd->get());
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (*opened != key) {
    key = *opened;
    open_lock.move_to(key);
  }

  OpenedDevice device{std::move(*fd), nullptr};
  bool held = false;
  switch (use) {
    case LineUse::Join:
      std::tie(device.line, held) = join_line(key);
      break;
    case LineUse::Stream:
      // A stream would read the hand's replies off the line, and set it up under its exchanges.
      if (held_line(key)) return fail("the port is the line of a hand client of this process");
      break;
    case LineUse::UnderTurn: {
      std::shared_ptr<SerialLine> line = held_line(key);
      if (!line || !turn || !turn->holds(*line)) return fail("the port no longer names the line of this turn");
      held = true;
      break;
    }
  }
  if (!held) {
    auto settings = set_up(device.fd.get(), baud_rate);
    if (!settings) return std::unexpected(std::move(settings.error()));
    if (use == LineUse::Stream) detail::flush_input_queue(device.fd.get());
    if (device.line) LineOpener::record(*device.line, *settings);
  } else if (::ioctl(device.fd.get(), TIOCNXCL) != 0) {
    // Shared, as after every open, so that other processes may open the port as well.
    return fail(os_error_text(errno));
  }
  return device;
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
