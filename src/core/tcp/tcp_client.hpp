// TCP link to a device: one outgoing connection, a read task that hands every chunk read to
// the attached sinks, and raw writes.
//
// Execution: every operation on the socket (connect, the read task's reads, writes) runs on
// the link's strand, so the socket object is never touched from two threads at once. The
// client's asynchronous mutex is held by a whole data-stream start (across the connect) and by
// a whole write, so a send issued during a connect waits for it and two writes never
// interleave their bytes. The read task takes no lock: it waits for readability on the strand
// and reads while a write may be pending.
//
// Order: a start or a send takes its place in the mutex's line when it is called, not when its
// awaitable first runs, so the client's operations run in the order they were called (frames
// reach the wire in call order) however the runtime's threads pick them up.
//
// Whole frames: a write runs as a task of its own (utils/finish_on.hpp). Cancelling a send
// ends its caller's wait; the write itself stops only if none of its bytes is out yet, and
// otherwise goes on to its last byte while later sends queue behind it. A send cancelled
// before its turn leaves the line and holds nobody up. A write that makes no progress for the
// stall limit (the peer stopped reading) drops the connection, so the peer never reads
// another frame behind the torn one; later sends then fail with "No active connection
// (dropped: ...)" until a start connects anew.
//
// Ending a connection: whenever the link gives a connection up (dropped, replaced, failed, or
// released with the link) it shuts the socket down both ways before it closes it, so the
// peer sees the end of the stream even while another process (a forked child) holds a
// descriptor of the socket; the process's connections still open when it exits are shut
// down then as well.
//
// Lifetimes: the read task holds the link and its connection, not the client; a running read
// task keeps the connection and its sinks alive after the client is gone. The sinks belong to
// the connection they were attached to and go when its read task ends, so a start after a
// drop feeds only its own parser. The peer's end of stream ends the read task but not the
// connection: a peer that only shut down its sending side still reads what is sent. The slot
// empties when a read or a write fails (the connection was reset, or closed on both sides; a
// cancelled write is no such failure): then a send reports "No active connection", and a
// start connects anew, as it also does while the stored connection no longer reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include "utils/async_mutex.hpp"
#include "utils/error.hpp"

namespace dvr::tcp {

inline constexpr const char* kTcpTarget = "do_vereva_riv::utils::tcp_client";
// One read takes at most this many bytes.
inline constexpr std::size_t kReadCapacity = 40960;
// Reads above this size are also logged at warn level: the peer is close to filling a read.
inline constexpr std::size_t kLargeRead = 40000;

// Receives each chunk read from the socket, on the link's strand, in arrival order. The span
// is valid only during the call.
using ChunkSink = std::function<void(std::span<const uint8_t>)>;

// An IPv4 or IPv6 address literal; host names are refused.
Result<asio::ip::address> parse_ip_literal(std::string_view text);

// "127.0.0.1:9000", "[::1]:9000".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// The debug text of an I/O error in log records: Os { code: 104, message: "..." }.
std::string io_error_debug(const std::error_code& ec);

class TcpClient {
 public:
  // A client for `addr` (an address literal) and `port`; nothing is connected yet. Its tasks
  // run on `executor`.
  static Result<std::shared_ptr<TcpClient>> create(asio::any_io_executor executor, std::string_view addr,
                                                   uint16_t port);
  TcpClient(asio::any_io_executor executor, asio::ip::address addr, uint16_t port);
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  const asio::ip::address& addr() const { return addr_; }
  uint16_t port() const { return port_; }

  // Connects unless a connection that reads is stored, then attaches `sink` to the connection
  // read; otherwise it only attaches it. A failed connect attaches nothing, leaves nothing
  // running and keeps the stored connection. Errors: "Failed to connect to TCP server: " +
  // the I/O error's text. Takes its place in the client's line here, at the call.
  friend asio::awaitable<Result<void>> start_data_stream(std::shared_ptr<TcpClient> client, ChunkSink sink);

  // Writes `data` unchanged and whole and answers `msg_id`. Errors: "Failed to send command
  // to TCP server: " + the I/O error's text, or "No active connection" when not connected.
  // Takes its place in the client's line here, at the call.
  friend asio::awaitable<Result<uint32_t>> send_command(std::shared_ptr<TcpClient> client, uint32_t msg_id,
                                                        std::vector<uint8_t> data);

  // Whether a connection is stored for writes (none failed on it yet).
  friend asio::awaitable<bool> is_connected(std::shared_ptr<TcpClient> client);

  struct Connection;
  struct Link;

 private:
  utils::AsyncMutex mutex_;  // taken before any work on the link's strand
  std::shared_ptr<Link> link_;
  asio::ip::address addr_;
  uint16_t port_;
};

// One connection: its socket and the sinks its read task feeds; touched only on the strand.
// Its socket is shut down both ways and closed when the connection is given up or released.
struct TcpClient::Connection {
  explicit Connection(const asio::strand<asio::any_io_executor>& strand);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Shuts the socket down both ways and closes it (once).
  void end();

  asio::ip::tcp::socket socket;
  std::vector<ChunkSink> sinks;  // one per start made while it reads; released when reading ends
  bool reading = true;           // false once its read task has ended
  bool dropped = false;          // given up after a write could not finish
  // The process it was made in: a forked child, which shares the socket, never ends it.
  uint64_t generation;
};

// The state shared by the client and its read tasks; touched only on `strand`.
struct TcpClient::Link {
  explicit Link(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<Connection> stream;  // the connection writes go to; empty when not connected
  std::string dropped;                 // why the last connection was given up, until a connect
};

asio::awaitable<Result<void>> start_data_stream(std::shared_ptr<TcpClient> client, ChunkSink sink);
asio::awaitable<Result<uint32_t>> send_command(std::shared_ptr<TcpClient> client, uint32_t msg_id,
                                               std::vector<uint8_t> data);
asio::awaitable<bool> is_connected(std::shared_ptr<TcpClient> client);

}  // namespace dvr::tcp
