// Serial port opening for byte streams, and the texts of I/O errors.
#include "serial/serial_port.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <fmt/format.h>

#include "serial/serial_line.hpp"

namespace dvr::serial {

// The descriptor held so far is closed first, so `fd` must not be that same one; the default -1
// just leaves the owner empty.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string os_error_text(int errnum) {
  return fmt::format("{} (os error {})", std::strerror(errnum), errnum);
}

namespace {
// Whether `ec` carries an operating-system error number.
bool is_os_error(const std::error_code& ec) {
  // Categories compare by identity, so both are tried; asio's end of file belongs to neither and
  // keeps its own message.
  return ec.category() == std::system_category() || ec.category() == asio::error::get_system_category();
}
}  // namespace

std::string io_error_text(const std::error_code& ec) {
  if (is_os_error(ec)) return os_error_text(ec.value());
  return ec.message();
}

bool is_hang_up(const std::error_code& ec) { return is_os_error(ec) && ec.value() == EIO; }

Result<UniqueFd> open_serial_fd(const std::string& path, uint32_t baud_rate, const LineTurn* turn) {
  // Under a turn open_device skips the set-up and the flush, so `baud_rate` is then only checked
  // for zero.
  auto device = open_device(path, baud_rate, turn ? LineUse::UnderTurn : LineUse::Stream, turn);
  if (!device) return std::unexpected(std::move(device.error()));
  // Neither use joins a line: `device->line` is null here.
  return std::move(device->fd);
}

}  // namespace dvr::serial
