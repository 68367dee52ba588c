// A serial port split into a read half and a write half, each behind its own fair
// asynchronous mutex, usable from different tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "utils/async_mutex.hpp"
#include "utils/error.hpp"

namespace dvr::serial {

inline constexpr const char* kSerialPortTarget = "do_vereva_riv::serial::serialport";

// One half owns a descriptor of its own (the write half a duplicate of the read half's), so
// the two halves never share an asio object; the port closes when both are gone.
struct SerialHalf {
  explicit SerialHalf(asio::posix::stream_descriptor d) : port(std::move(d)) {}
  utils::AsyncMutex mutex;
  asio::posix::stream_descriptor port;
};
using SharedSerialHalf = std::shared_ptr<SerialHalf>;

struct SerialStream {
  SharedSerialHalf reader;
  SharedSerialHalf writer;
};

// Opens `port_name` at `baud_rate` (8N1, no flow control, shared access) on `executor`, logs
// "Connected to port: {}" at info and splits the port. Errors carry the system's text.
Result<SerialStream> open_serial_stream(const asio::any_io_executor& executor, const std::string& port_name,
                                        uint32_t baud_rate);

}  // namespace dvr::serial
