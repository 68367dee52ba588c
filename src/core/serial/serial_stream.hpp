// A serial byte stream feeding frame parsers: the port slot shared by a stream object and its
// jobs, the read loop, and whole-frame writes.
//
// Halves: an open port is split into a read half and a write half, two descriptors of the
// same open file, so the read loop and the writers never share an asio object. The port
// closes when both halves are gone.
//
// Locks: the slot's asynchronous mutex is held by every write from its first to its last
// byte (frames never interleave) and by a start while it looks at or replaces the link. A
// write or a start takes its place in the mutex's line when it is called, not when its
// awaitable first runs: they run in the order of the calls, and frames reach the port in
// that order, however the runtime's threads pick them up. The
// link's own std::mutex guards its sinks and its liveness flags; the read loop holds it while
// it feeds a chunk to the sinks (whose log records may wait for the interpreter lock), so no
// thread may take it while holding the interpreter lock: only worker threads ever do.
//
// Whole frames: a write runs as a task of its own (utils/finish_on.hpp) that holds the slot.
// Cancelling it ends its caller's wait; the write stops only if none of its bytes is out yet,
// and otherwise goes on to its last byte while later writes queue behind it. A write
// cancelled before its turn leaves the line and holds nobody up. A frame that
// cannot finish (no progress for the stall limit: the peer stopped reading; or a failure
// after its first byte) closes the link: its unsent bytes are discarded, both halves close
// and the read loop ends, so the peer never reads another frame behind the torn one. Writes
// then fail until a start opens the port anew.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

#include "serial/serial_port.hpp"
#include "utils/async_mutex.hpp"
#include "utils/error.hpp"

namespace dvr::serial {

inline constexpr const char* kSerialTarget = "do_vereva_riv::serial::serialport";
inline constexpr const char* kPySerialTarget = "do_vereva_riv::python::py_serial";
// One read takes at most this many bytes.
inline constexpr std::size_t SERIAL_READ_CHUNK = 1024;

// Receives each chunk the read loop reads, in arrival order; the span is valid only during
// the call.
using ChunkSink = std::function<void(std::span<const uint8_t>)>;

// The two halves of an opened port, each its own descriptor on `executor`.
struct SerialHalves {
  asio::posix::stream_descriptor reader;
  asio::posix::stream_descriptor writer;
};

// One opened port: its two halves, the sinks its read loop feeds, and whether that loop
// still runs.
struct SerialLink {
  SerialLink(const asio::any_io_executor& executor, SerialHalves halves);
  asio::strand<asio::any_io_executor> strand;  // the read loop's
  asio::posix::stream_descriptor reader;       // used only on `strand`
  asio::posix::stream_descriptor writer;       // used only under the slot's mutex

  std::mutex mutex;  // guards sinks, reading and closed
  std::vector<ChunkSink> sinks;
  bool reading = true;  // false once the read loop has ended
  std::string closed;   // why a frame could not finish and the link closed; empty while it serves
};

// The port slot: empty until a data stream has started, then the link of the port opened
// last. Shared by the stream object and every running job.
struct PortSlot {
  utils::AsyncMutex mutex;
  std::shared_ptr<SerialLink> link;  // touched only under `mutex`
};

struct SerialStreamState {
  static SerialStreamState create(std::string port_name, uint32_t baudrate);

  std::string port_name;
  std::shared_ptr<PortSlot> port;
  uint32_t baudrate = 0;
};

// Opens `port_name` at `baudrate` (8N1, no flow control, DTR, shared access, stale input
// discarded: open_serial_fd) and splits it; with `turn`, the port of the holder of that turn of
// the device's line, left as the turn keeps it. Logs "Connected to port: {}" on success. Errors
// carry the operating system's text.
Result<SerialHalves> open_serial_stream(const asio::any_io_executor& executor, const std::string& port_name,
                                        uint32_t baudrate, const LineTurn* turn = nullptr);

// Attaches `sink` to the port of `state`: a port whose read loop still runs is reused (a
// second reader on one port would split its byte stream between them); otherwise (never
// opened, gone, or closed after a frame could not finish) the port is opened anew, its link
// stored in the slot and a read loop spawned on a strand of `executor`. A failed open leaves
// the slot as it was and attaches nothing. Errors: "Failed to open serial port: " followed
// by the opening error's text. Takes its place in the slot's line here, at the call.
asio::awaitable<Result<void>> attach_serial_stream(SerialStreamState state, asio::any_io_executor executor,
                                                   ChunkSink sink);

// Writes all of `data` to the port of `state`, whole (see Whole frames above). A failed
// write is logged at error level as "Failed to write to serial port: {}" and returned with
// that text; so is a port that no stream has opened, with "port <port name> is not open" as
// the error, or one closed after a frame could not finish: "port <port name> is not open
// (closed: <why>)". Takes its place in the slot's line here, at the call.
asio::awaitable<Result<void>> serial_write_data(SerialStreamState state, std::vector<uint8_t> data);

// The read loop: reads chunks of at most SERIAL_READ_CHUNK bytes and feeds them to the
// link's sinks until the port reports an end or an error, or the link closes. Runs on the
// link's strand.
asio::awaitable<void> listen_serial_stream(std::shared_ptr<SerialLink> link);

}  // namespace dvr::serial
