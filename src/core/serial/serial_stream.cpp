// Serial byte stream: opening and splitting a port, the read loop, whole-frame writes.
#include "serial/serial_stream.hpp"

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "serial/serial_port.hpp"
#include "utils/finish_on.hpp"
#include "utils/log.hpp"
#include "utils/run_on.hpp"
#include "utils/whole_write.hpp"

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
                                        uint32_t baudrate, const LineTurn* turn) {
  // What the device received before is nobody's: a kit stream starts afresh (the open
  // discards it), an update under its turn of a hand's line (reopen_for_update).
  auto fd = open_serial_fd(port_name, baudrate, turn);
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

SerialLink::SerialLink(const asio::any_io_executor& executor, SerialHalves halves)
    : strand(asio::make_strand(executor)),
      reader(std::move(halves.reader)),
      writer(std::move(halves.writer)) {}

asio::awaitable<void> listen_serial_stream(std::shared_ptr<SerialLink> link) {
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
    auto [ec, n] = co_await link->reader.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec == asio::error::eof || (!ec && n == 0) || is_hang_up(ec)) {
      DVR_WARN(kSerialTarget, "serial_read EOF, end of stream");
      break;
    }
    if (ec) {
      bool closed = false;
      {
        std::lock_guard lock(link->mutex);
        closed = !link->closed.empty();
      }
      if (closed) break;  // the writer closed the link; its failure has been logged
      DVR_ERROR(kSerialTarget, "failed to read from serial port: {}", io_error_text(ec));
      co_return;
    }
    std::span<const uint8_t> chunk(buffer.data(), n);
    std::lock_guard lock(link->mutex);
    for (const ChunkSink& sink : link->sinks) sink(chunk);
  }
  DVR_INFO(kSerialTarget, "listen_serial_stream, end of loop");
}

namespace {

asio::awaitable<Result<void>> attach_in_turn(SerialStreamState state, utils::AsyncMutex::Place place,
                                             asio::any_io_executor executor, ChunkSink sink) {
  auto guard = co_await place.async_scoped_claim();
  if (const std::shared_ptr<SerialLink>& link = state.port->link) {
    std::lock_guard lock(link->mutex);
    if (link->reading && link->closed.empty()) {
      link->sinks.push_back(std::move(sink));
      co_return Result<void>{};
    }
  }
  auto halves = open_serial_stream(executor, state.port_name, state.baudrate);
  if (!halves) co_return fail("Failed to open serial port: " + halves.error().text());
  auto link = std::make_shared<SerialLink>(executor, std::move(*halves));
  link->sinks.push_back(std::move(sink));
  // Replaces the link of a port whose loop has ended; its write half closes with it.
  state.port->link = link;
  auto strand = link->strand;
  asio::co_spawn(strand, listen_serial_stream(std::move(link)), asio::detached);
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> attach_serial_stream(SerialStreamState state, asio::any_io_executor executor,
                                                   ChunkSink sink) {
  utils::AsyncMutex::Place place = state.port->mutex.take_place();
  return attach_in_turn(std::move(state), std::move(place), std::move(executor), std::move(sink));
}

namespace {

// The slot's mutex, held by a write from its first byte to its last.
struct SlotTurn {
  std::shared_ptr<PortSlot> slot;  // (declared first: outlives the guard on its mutex)
  utils::AsyncMutex::Guard guard;
};

asio::awaitable<void> close_reader(std::shared_ptr<SerialLink> link) {
  std::error_code ignored;
  link->reader.close(ignored);
  co_return;
}

// Gives up a link on which a frame could not finish: its unsent bytes are discarded, both
// halves close (the read loop ends on its strand before this returns) and later writes
// report `reason` until a start opens the port anew.
asio::awaitable<void> close_link(std::shared_ptr<SerialLink> link, std::string reason) {
  {
    std::lock_guard lock(link->mutex);
    link->closed = std::move(reason);
  }
  ::tcflush(link->writer.native_handle(), TCOFLUSH);
  std::error_code ignored;
  link->writer.close(ignored);
  co_await utils::run_on(link->strand, close_reader(link));
}

// Writes `data` whole to the link, or closes the link. Runs as a task of its own, so that a
// cancelled caller stops only its wait.
asio::awaitable<Result<void>> write_link(std::shared_ptr<SerialLink> link, SlotTurn turn, std::vector<uint8_t> data) {
  const utils::WriteOutcome out = co_await utils::write_whole(link->writer, data, utils::write_stall_limit());
  using End = utils::WriteOutcome::End;
  if (out.end == End::Whole) co_return Result<void>{};
  if (out.end == End::Withdrawn) co_return fail("write cancelled");  // nothing went out; nobody waits
  const std::string error =
      out.end == End::Stalled ? utils::write_stall_text(utils::write_stall_limit()) : io_error_text(out.error);
  if (out.end == End::Stalled || out.torn()) co_await close_link(link, error);
  co_return write_failed(error);
}

}  // namespace

namespace {

asio::awaitable<Result<void>> write_in_turn(SerialStreamState state, utils::AsyncMutex::Place place,
                                            std::vector<uint8_t> data) {
  // Held by the write to its last byte, so frames of concurrent writers never interleave;
  // waiting for it can be cancelled, and a cancelled wait leaves the line.
  auto guard = co_await place.async_scoped_claim();
  std::shared_ptr<SerialLink> link = state.port->link;
  if (!link) co_return write_failed(fmt::format("port {} is not open", state.port_name));
  // Only writers change `closed`, under the slot's mutex held here.
  if (!link->closed.empty())
    co_return write_failed(fmt::format("port {} is not open (closed: {})", state.port_name, link->closed));
  SlotTurn turn{state.port, std::move(guard)};
  auto write = write_link(std::move(link), std::move(turn), std::move(data));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::optional<Result<void>> written = co_await utils::finish_on(executor, std::move(write));
  if (!written) co_return fail("write cancelled");  // the caller was cancelled: nobody reads this
  co_return std::move(*written);
}

}  // namespace

asio::awaitable<Result<void>> serial_write_data(SerialStreamState state, std::vector<uint8_t> data) {
  utils::AsyncMutex::Place place = state.port->mutex.take_place();
  return write_in_turn(std::move(state), std::move(place), std::move(data));
}

}  // namespace dvr::serial
