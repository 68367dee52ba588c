// Serial byte stream: opening and splitting a port, the read loop, whole-frame writes.
#include "serial/serial_stream.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "serial/serial_port.hpp"
#include "utils/log.hpp"

namespace dvr::serial {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

Result<asio::posix::stream_descriptor> wrap_fd(const asio::any_io_executor& executor, UniqueFd fd) {
  asio::posix::stream_descriptor port(executor);
  asio::error_code ec;
  port.assign(fd.get(), ec);
  if (ec) return fail(io_error_text(ec));
  fd.release();
  return port;
}

// A write that did not reach the port: logged, and returned with the same text.
Result<void> write_failed(const std::string& error) {
  std::string text = "Failed to write to serial port: " + error;
  DVR_ERROR(kPySerialTarget, "{}", text);
  return fail(std::move(text));
}

}  // namespace

SerialStreamState SerialStreamState::create(std::string port_name, uint32_t baudrate) {
  return SerialStreamState{std::move(port_name), std::make_shared<PortSlot>(), baudrate};
}

Result<SerialHalves> open_serial_stream(const asio::any_io_executor& executor, const std::string& port_name,
                                        uint32_t baudrate) {
  auto fd = open_serial_fd(port_name, baudrate);
  if (!fd) return std::unexpected(std::move(fd.error()));
  DVR_INFO(kSerialTarget, "Connected to port: {}", port_name);
  // The write half is a second descriptor of the same open file: the port closes when both
  // halves are gone.
  UniqueFd write_fd(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
  if (!write_fd) return fail(os_error_text(errno));
  auto reader = wrap_fd(executor, std::move(*fd));
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto writer = wrap_fd(executor, std::move(write_fd));
  if (!writer) return std::unexpected(std::move(writer.error()));
  return SerialHalves{std::move(*reader), std::move(*writer)};
}

asio::awaitable<void> listen_serial_stream(asio::posix::stream_descriptor reader, std::shared_ptr<SerialLink> link) {
  // The sinks (parser copies) go with the loop: a later start then opens the port anew.
  struct EndReading {
    SerialLink& link;
    ~EndReading() {
      std::vector<ChunkSink> sinks;
      {
        std::lock_guard lock(link.mutex);
        link.reading = false;
        sinks.swap(link.sinks);
      }
    }
  } end_reading{*link};

  std::vector<uint8_t> buffer(SERIAL_READ_CHUNK);
  for (;;) {
    // Waits for at least one byte, an end or an error: an idle port costs no thread.
    auto [ec, n] = co_await reader.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec == asio::error::eof || (!ec && n == 0)) {
      DVR_WARN(kSerialTarget, "serial_read EOF, end of stream");
      break;
    }
    if (ec) {
      DVR_ERROR(kSerialTarget, "failed to read from serial port: {}", io_error_text(ec));
      co_return;
    }
    std::span<const uint8_t> chunk(buffer.data(), n);
    std::lock_guard lock(link->mutex);
    for (const ChunkSink& sink : link->sinks) sink(chunk);
  }
  DVR_INFO(kSerialTarget, "listen_serial_stream, end of loop");
}

asio::awaitable<Result<void>> attach_serial_stream(SerialStreamState state, asio::any_io_executor executor,
                                                   ChunkSink sink) {
  auto guard = co_await state.port->mutex.async_scoped_lock();
  if (const std::shared_ptr<SerialLink>& link = state.port->link) {
    std::lock_guard lock(link->mutex);
    if (link->reading) {
      link->sinks.push_back(std::move(sink));
      co_return Result<void>{};
    }
  }
  auto halves = open_serial_stream(executor, state.port_name, state.baudrate);
  if (!halves) co_return fail("Failed to open serial port: " + halves.error().text());
  auto link = std::make_shared<SerialLink>(std::move(halves->writer));
  link->sinks.push_back(std::move(sink));
  // Replaces the link of a port whose loop has ended; its write half closes with it.
  state.port->link = link;
  asio::co_spawn(executor, listen_serial_stream(std::move(halves->reader), std::move(link)), asio::detached);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> serial_write_data(SerialStreamState state, std::vector<uint8_t> data,
                                                Unopened unopened) {
  // Held from the first byte to the last, so frames of concurrent writers never interleave.
  auto guard = co_await state.port->mutex.async_scoped_lock();
  std::shared_ptr<SerialLink> link = state.port->link;
  if (!link) {
    if (unopened == Unopened::Skip) co_return Result<void>{};
    co_return write_failed(fmt::format("port {} is not open", state.port_name));
  }
  auto [ec, written] = co_await asio::async_write(link->writer, asio::buffer(data), use_tuple);
  if (ec) co_return write_failed(io_error_text(ec));
  co_return Result<void>{};
}

}  // namespace dvr::serial
