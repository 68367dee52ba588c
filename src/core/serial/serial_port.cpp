// Serial port opening: exclusive while configured, then shared; 8N1 raw at any bit rate.
#include "serial/serial_port.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <fmt/format.h>

#include "serial/termios2.hpp"

namespace dvr::serial {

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
  return ec.category() == std::system_category() || ec.category() == asio::error::get_system_category();
}
}  // namespace

std::string io_error_text(const std::error_code& ec) {
  if (is_os_error(ec)) return os_error_text(ec.value());
  return ec.message();
}

bool is_hang_up(const std::error_code& ec) { return is_os_error(ec) && ec.value() == EIO; }

void flush_input(int fd) {
  if (fd >= 0) detail::flush_input_queue(fd);
}

void keep_line_speed(int fd, uint32_t baud_rate) {
  uint32_t ispeed = 0, ospeed = 0;
  if (fd < 0 || detail::get_line_speed(fd, &ispeed, &ospeed) != 0) return;
  if (ispeed != baud_rate || ospeed != baud_rate) detail::set_raw_line(fd, baud_rate);
}

Result<UniqueFd> open_serial_fd(const std::string& path, uint32_t baud_rate) {
  if (baud_rate == 0) return fail("Invalid argument: baud rate 0");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));

  // Exclusive while we set the line up, so no other opener sees a half-configured port.
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return fail(os_error_text(errno));
  if (int err = detail::set_raw_line(fd.get(), baud_rate)) return fail(os_error_text(err));

  // A pseudo-terminal has no modem lines and refuses with ENOTTY: a port without DTR.
  int dtr = TIOCM_DTR;
  if (::ioctl(fd.get(), TIOCMBIS, &dtr) != 0 && errno != ENOTTY) return fail(os_error_text(errno));

  // Shared again, so that other processes may open the port as well.
  if (::ioctl(fd.get(), TIOCNXCL) != 0) return fail(os_error_text(errno));
  return fd;
}

Result<asio::posix::stream_descriptor> open_serial_port(const asio::any_io_executor& executor,
                                                        const std::string& path, uint32_t baud_rate) {
  auto fd = open_serial_fd(path, baud_rate);
  if (!fd) return std::unexpected(std::move(fd.error()));
  asio::posix::stream_descriptor port(executor);
  asio::error_code ec;
  port.assign(fd->get(), ec);
  if (ec) return fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  fd->release();
  return port;
}

}  // namespace dvr::serial
