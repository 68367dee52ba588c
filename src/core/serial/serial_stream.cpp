// Opening a serial port as two halves.
#include "serial/serial_stream.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "serial/serial_port.hpp"
#include "utils/log.hpp"

namespace dvr::serial {

Result<SerialStream> open_serial_stream(const asio::any_io_executor& executor, const std::string& port_name,
                                        uint32_t baud_rate) {
  auto fd = open_serial_fd(port_name, baud_rate);
  if (!fd) return std::unexpected(std::move(fd.error()));
  UniqueFd second(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
  if (!second) return fail(os_error_text(errno));
  DVR_INFO(kSerialPortTarget, "Connected to port: {}", port_name);
  SerialStream stream;
  stream.reader = std::make_shared<SerialHalf>(asio::posix::stream_descriptor(executor, fd->release()));
  stream.writer = std::make_shared<SerialHalf>(asio::posix::stream_descriptor(executor, second.release()));
  return stream;
}

}  // namespace dvr::serial
