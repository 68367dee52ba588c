// Serial ports as descriptors: owned descriptors, the open of a byte stream's port (raw 8N1
// line, any bit rate, DTR, shared access), and the texts of I/O errors.
//
// The descriptor is non-blocking, so it can be driven by asio's reactor. Hand clients open
// their port through serial_line.hpp (open_device), which joins the device's line.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "utils/error.hpp"

namespace dvr::serial {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class LineTurn;

// Opens `path` as a serial port for a byte stream at `baud_rate` bits per second: 8 data bits,
// no parity, one stop bit, no flow control, raw input and output, DTR asserted, stale input
// discarded. Refused where a hand client of this process holds the device; with `turn`, a port
// for the holder of that turn of the device's line, which is left as the turn keeps it
// (serial_line.hpp: open_device). Other processes may open the port too. A port without modem
// lines (a pseudo-terminal) is accepted.
//
// Errors carry the operating system's text, e.g. "No such file or directory (os error 2)".
Result<UniqueFd> open_serial_fd(const std::string& path, uint32_t baud_rate, const LineTurn* turn = nullptr);

// The text of an operating-system error number, in the form the error values carry.
std::string os_error_text(int errnum);
// The text of an I/O error code: system errors as os_error_text, others by their message.
std::string io_error_text(const std::error_code& ec);
// Whether a read failed because the line's other side is gone: a terminal whose other end
// has closed (a pseudo-terminal's master) reads as the end of the stream or fails with EIO,
// whichever of the two the kernel's hang-up reaches first.
bool is_hang_up(const std::error_code& ec);

}  // namespace dvr::serial
