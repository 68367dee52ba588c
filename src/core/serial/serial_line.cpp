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

struct LineRegistry {
  std::mutex mutex;
  std::map<LineKey, std::weak_ptr<SerialLine>> lines;  // an entry goes once its line is gone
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
  std::lock_guard lock(lines.mutex);
  std::erase_if(lines.lines, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<SerialLine>& entry = lines.lines[key];
  std::shared_ptr<SerialLine> line = entry.lock();
  if (!line) {
    line = std::make_shared<SerialLine>();
    entry = line;
  }
  return line;
}

asio::awaitable<LineTurn> take_turn(std::shared_ptr<SerialLine> line) {
  utils::AsyncMutex::Guard guard = co_await line->turn.async_guard();
  co_return LineTurn(std::move(line), std::move(guard));
}

}  // namespace dvr::serial
