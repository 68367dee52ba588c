// The process's serial lines, found by device identity.
#include "serial/serial_line.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <tuple>

#include "utils/per_process.hpp"

namespace dvr::serial {
namespace {

// A character device is named by its device number, whatever node it is opened through;
// anything else (a file in a test) by its file system and inode.
using LineKey = std::tuple<bool, dev_t, ino_t>;

struct LineEntry {
  std::weak_ptr<SerialLine> line;
  std::shared_ptr<QuietBounds> bounds;  // the line's, kept while one of them has not passed
  // The device node's change time: a node made anew (a pseudo-terminal whose number comes
  // round again, an adapter plugged in again) is another device, whose line starts afresh.
  // Reads and writes leave it as it is.
  int64_t made = 0;
};

struct LineRegistry {
  std::mutex mutex;
  std::map<LineKey, LineEntry> lines;  // an entry goes once its line is gone and its bounds passed
};

// Per process: a forked child's clients are not its parent's, and a turn held by one of the
// parent's threads would never be given back in the child. The cell is made when the library
// loads, as every process-wide cell is (utils/per_process.hpp).
PerProcess<LineRegistry>* const registries = new PerProcess<LineRegistry>();

LineRegistry& registry() { return registries->get(); }

}  // namespace

std::shared_ptr<SerialLine> serial_line_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::make_shared<SerialLine>();
  const LineKey key = S_ISCHR(st.st_mode) ? LineKey{true, st.st_rdev, 0} : LineKey{false, st.st_dev, st.st_ino};
  LineRegistry& lines = registry();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(lines.mutex);
  std::erase_if(lines.lines, [now](const auto& entry) {
    return entry.second.line.expired() && entry.second.bounds->passed(now);
  });
  const int64_t made = int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  LineEntry& entry = lines.lines[key];
  std::shared_ptr<SerialLine> line = entry.line.lock();
  if (!line) {
    if (!entry.bounds || entry.made != made) entry.bounds = std::make_shared<QuietBounds>();
    entry.made = made;
    line = std::make_shared<SerialLine>(entry.bounds);
    entry.line = line;
  }
  return line;
}

asio::awaitable<LineTurn> take_turn(std::shared_ptr<SerialLine> line) {
  utils::AsyncMutex::Guard guard = co_await line->turn.async_guard();
  co_return LineTurn(std::move(line), std::move(guard));
}

}  // namespace dvr::serial
