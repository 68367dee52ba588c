// A serial byte stream feeding frame parsers: the port slot shared by a stream object and its
// jobs, the read loop, and whole-frame writes.
//
// Halves: an open port is split into a read half and a write half, two descriptors of the
// same open file, so the read loop and the writers never share an asio object. The port
// closes when both halves are gone.
//
// Locks: the slot's asynchronous mutex is held by every write from its first to its last
// byte (frames never interleave) and by a start while it looks at or replaces the link. The
// link's own std::mutex guards its sinks and its liveness flag; the read loop holds it while
// it feeds a chunk to the sinks (whose log records may wait for the interpreter lock), so no
// thread may take it while holding the interpreter lock: only worker threads ever do.
#pragma once

#include <atomic>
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

// One opened port: its write half, the sinks its read loop feeds, and whether that loop
// still runs.
struct SerialLink {
  explicit SerialLink(asio::posix::stream_descriptor writer) : writer(std::move(writer)) {}
  asio::posix::stream_descriptor writer;  // used only under the slot's mutex

  std::mutex mutex;  // guards sinks and reading
  std::vector<ChunkSink> sinks;
  bool reading = true;  // false once the read loop has ended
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

// The two halves of an opened port, each its own descriptor on `executor`.
struct SerialHalves {
  asio::posix::stream_descriptor reader;
  asio::posix::stream_descriptor writer;
};

// Opens `port_name` at `baudrate` (8N1, no flow control, DTR, shared access) and splits it.
// Logs "Connected to port: {}" on success. Errors carry the operating system's text.
Result<SerialHalves> open_serial_stream(const asio::any_io_executor& executor, const std::string& port_name,
                                        uint32_t baudrate);

// Attaches `sink` to the port of `state`: a port whose read loop still runs is reused (a
// second reader on one port would split its byte stream between them); otherwise the port is
// opened anew, its link stored in the slot and a read loop spawned on `executor`. A failed
// open leaves the slot as it was and attaches nothing. Errors: "Failed to open serial port: "
// followed by the opening error's text.
asio::awaitable<Result<void>> attach_serial_stream(SerialStreamState state, asio::any_io_executor executor,
                                                   ChunkSink sink);

// What a write does when no data stream has opened the state's port.
enum class Unopened : uint8_t {
  Skip,  // writes nothing and succeeds (a serial stream's raw writes)
  Fail,  // fails like a failed write: the kit's commands must not pass for sent
};

// Writes all of `data` to the port of `state` under its slot's mutex. A failed write is logged
// at error level as "Failed to write to serial port: {}" and returned with that text; a port
// that no stream has opened is, with Unopened::Fail, logged and returned the same way with
// "port <port name> is not open" as the error.
asio::awaitable<Result<void>> serial_write_data(SerialStreamState state, std::vector<uint8_t> data,
                                                Unopened unopened);

// The read loop: reads chunks of at most SERIAL_READ_CHUNK bytes and feeds them to the
// link's sinks until the port reports an end or an error. Exposed for the tests.
asio::awaitable<void> listen_serial_stream(asio::posix::stream_descriptor reader, std::shared_ptr<SerialLink> link);

}  // namespace dvr::serial
