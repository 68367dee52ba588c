// TCP link: connect, the read task, raw writes.
#include "tcp/tcp_client.hpp"

#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/finish_on.hpp"
#include "utils/log.hpp"
#include "utils/per_process.hpp"
#include "utils/run_on.hpp"
#include "utils/whole_write.hpp"

namespace dvr::tcp {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

using Socket = asio::ip::tcp::socket;
using Connection = TcpClient::Connection;
using Link = TcpClient::Link;

// The sockets of this process's connections that are still open, shut down when the process
// exits: the system closes them then, but a socket that a forked child also holds would stay
// open, and its peer would never see the end of the stream. The mutex orders a connection's
// end with that walk, so the walk never meets the number of a socket already closed (which
// the system may have handed out again).
class LiveSockets {
 public:
  // Shuts down every socket of the list (registered with atexit).
  static void at_exit();

  void add(int fd) {
    std::lock_guard lock(mutex_);
    fds_.insert(fd);
  }
  // Takes the socket off the list, shuts it down both ways and closes it, under the mutex.
  void end(Socket& socket) {
    std::lock_guard lock(mutex_);
    fds_.erase(socket.native_handle());
    std::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  std::mutex mutex_;
  std::set<int> fds_;
};

// Made when the library loads and kept for the process: used at its exit.
PerProcess<LiveSockets>* const live_socket_lists = [] {
  std::atexit(&LiveSockets::at_exit);
  return new PerProcess<LiveSockets>();
}();

PerProcess<LiveSockets>& live_sockets() { return *live_socket_lists; }

void LiveSockets::at_exit() {
  // Only this process's sockets: a forked child has a list of its own (empty), and its exit
  // leaves its parent's connections alone.
  LiveSockets& live = live_sockets().get();
  std::lock_guard lock(live.mutex_);
  for (int fd : live.fds_) ::shutdown(fd, SHUT_RDWR);
}

// Reads until the peer ends its stream or a read fails, handing each chunk to the
// connection's sinks. Waiting for readability suspends the task, so an idle connection costs
// no thread.
asio::awaitable<void> read_task(std::shared_ptr<Link> link, std::shared_ptr<Connection> connection) {
  // On the way out, also when a sink throws: the sinks (parser copies) go with the reading,
  // so bytes of a later connection never reach them. A connection that failed leaves the
  // slot; after the peer's end of stream it stays for writes, since the peer may have shut
  // down only its sending side.
  struct EndReading {
    Link& link;
    Connection& connection;
    bool keep_for_writes = false;
    ~EndReading() {
      connection.reading = false;
      std::vector<ChunkSink> sinks;
      sinks.swap(connection.sinks);
      if (!keep_for_writes && link.stream.get() == &connection) {
        link.stream.reset();
        link.dropped.clear();
      }
    }
  } end_reading{*link, *connection};
  Socket& socket = connection->socket;
  std::vector<uint8_t> buffer(kReadCapacity);  // reused for every read
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec == asio::error::eof) {
      DVR_WARN(kTcpTarget, "Connection closed by peer.");
      end_reading.keep_for_writes = true;
      break;
    }
    if (ec) {
      // A connection given up by a stalled write ends its reading too: that was logged there.
      if (!connection->dropped) DVR_WARN(kTcpTarget, "Failed to read: {}", io_error_debug(ec));
      break;
    }
    std::span<const uint8_t> chunk(buffer.data(), n);
    DVR_TRACE(kTcpTarget, "tcp read {} bytes", n);
    if (n > kLargeRead) DVR_WARN(kTcpTarget, "tcp read {} bytes", n);
    DVR_TRACE(kTcpTarget, "Received data: {}", chunk);
    for (const ChunkSink& sink : connection->sinks) sink(chunk);
  }
}

// Connects unless a connection that reads is stored; attaches the sink only once the link is
// live. Runs on the link's strand.
asio::awaitable<Result<void>> connect_step(std::shared_ptr<Link> link, asio::ip::address addr, uint16_t port,
                                           ChunkSink sink) {
  if (link->stream && link->stream->reading) {
    DVR_WARN(kTcpTarget, "Connection already exists.");
    link->stream->sinks.push_back(std::move(sink));
    co_return Result<void>{};
  }
  // Not connected, or the peer has ended its stream: a data stream needs a connection that
  // reads. A stored one is replaced only once the new one is up.
  DVR_INFO(kTcpTarget, "Connecting to {}:{}", addr.to_string(), port);
  auto connection = std::make_shared<Connection>(link->strand);
  Socket& socket = connection->socket;
  const asio::ip::tcp::endpoint endpoint(addr, port);
  if (auto [ec] = co_await socket.async_connect(endpoint, use_tuple); ec)
    co_return fail("Failed to connect to TCP server: " + ec.message());
  DVR_DEBUG(kTcpTarget, "Connection established");
  // A fresh connection is writable at once; the wait fails only when the runtime shuts down.
  if (auto [ec] = co_await socket.async_wait(Socket::wait_write, use_tuple); ec)
    co_return fail("Failed to connect to TCP server: " + ec.message());
  DVR_DEBUG(kTcpTarget, "TcpStream ready");

  DVR_DEBUG(kTcpTarget, "tcp enable_listening");
  // The sink is in place before the read task's first read, so it misses no byte. A stored
  // connection whose peer ended its stream is replaced, and closes here.
  connection->sinks.push_back(std::move(sink));
  live_sockets().get().add(socket.native_handle());
  link->stream = connection;
  link->dropped.clear();
  asio::co_spawn(link->strand, read_task(link, std::move(connection)), asio::detached);
  DVR_DEBUG(kTcpTarget, "TcpStream enabled");
  DVR_INFO(kTcpTarget, "Connected to {}", endpoint_text(endpoint));
  co_return Result<void>{};
}

// Gives up a connection on which a frame could not finish, so that its peer never reads
// another frame behind the torn one: the connection ends (what went out is still delivered,
// then the end of stream), its read task ends, and later sends fail, with `reason` when it
// says more than that, until a start connects anew. Runs on the link's strand.
void drop(Link& link, Connection& connection, std::string reason) {
  if (!reason.empty()) DVR_WARN(kTcpTarget, "Dropped the connection: {}", reason);
  connection.dropped = true;
  connection.end();
  if (link.stream.get() != &connection) return;
  link.stream.reset();
  link.dropped = std::move(reason);
}

// The client's mutex, held by a write from its first byte to its last.
struct WriteTurn {
  std::shared_ptr<TcpClient> client;  // (declared first: outlives the guard on its mutex)
  utils::AsyncMutex::Guard guard;
};

// Writes `data` whole to the stored connection, or drops the connection. Runs on the link's
// strand as a task of its own, so a cancelled caller stops only its wait: a write cancelled
// before its first byte sends nothing, one cancelled later goes on to its last byte.
asio::awaitable<Result<void>> write_step(std::shared_ptr<Link> link, WriteTurn turn, uint32_t msg_id,
                                         std::vector<uint8_t> data) {
  // A copy of the handle: the read task may empty the slot while the write is pending.
  std::shared_ptr<Connection> connection = link->stream;
  if (!connection) {
    if (link->dropped.empty()) co_return fail("No active connection");
    co_return fail(fmt::format("No active connection (dropped: {})", link->dropped));
  }
  DVR_TRACE(kTcpTarget, "Sending message with ID: {}", msg_id);
  const utils::WriteOutcome out = co_await utils::write_whole(connection->socket, data, utils::write_stall_limit());
  using End = utils::WriteOutcome::End;
  if (out.end == End::Whole) co_return Result<void>{};
  if (out.end == End::Withdrawn) co_return fail(out.error.message());  // nothing went out
  if (out.end == End::Stalled) {
    std::string reason = utils::write_stall_text(utils::write_stall_limit());
    drop(*link, *connection, reason);
    co_return fail(std::move(reason));
  }
  // The connection is gone (reset, or closed on both sides): later sends report it as
  // missing, and the next start connects anew.
  drop(*link, *connection, {});
  co_return fail(out.error.message());
}

asio::awaitable<bool> connected_step(std::shared_ptr<Link> link) { co_return link->stream != nullptr; }

}  // namespace

Result<asio::ip::address> parse_ip_literal(std::string_view text) {
  std::error_code ec;
  asio::ip::address addr = asio::ip::make_address(std::string(text), ec);
  // Scoped IPv6 literals ("fe80::1%eth0") name an interface; only plain literals are taken.
  if (ec || text.find('%') != std::string_view::npos) return fail("invalid IP address syntax");
  return addr;
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string io_error_debug(const std::error_code& ec) {
  return fmt::format("Os {{ code: {}, message: \"{}\" }}", ec.value(), ec.message());
}

TcpClient::Connection::Connection(const asio::strand<asio::any_io_executor>& strand)
    : socket(strand), generation(fork_generation()) {}

TcpClient::Connection::~Connection() { end(); }

void TcpClient::Connection::end() {
  if (!socket.is_open() || generation != fork_generation()) return;
  live_sockets().get().end(socket);
}

Result<std::shared_ptr<TcpClient>> TcpClient::create(asio::any_io_executor executor, std::string_view addr,
                                                     uint16_t port) {
  auto parsed = parse_ip_literal(addr);
  if (!parsed) return std::unexpected(parsed.error());
  return std::make_shared<TcpClient>(std::move(executor), *parsed, port);
}

TcpClient::TcpClient(asio::any_io_executor executor, asio::ip::address addr, uint16_t port)
    : link_(std::make_shared<Link>(std::move(executor))), addr_(addr), port_(port) {}

namespace {

asio::awaitable<Result<void>> start_in_turn(std::shared_ptr<TcpClient> client, utils::AsyncMutex::Place place,
                                            std::shared_ptr<Link> link, asio::ip::address addr, uint16_t port,
                                            ChunkSink sink) {
  // Held across the whole connect: a send or a second start waits until it has finished.
  auto guard = co_await place.async_scoped_claim();
  DVR_INFO(kTcpTarget, "tcp data stream subscribe");
  co_return co_await utils::run_on(link->strand, connect_step(link, addr, port, std::move(sink)));
}

asio::awaitable<Result<uint32_t>> send_in_turn(std::shared_ptr<TcpClient> client, utils::AsyncMutex::Place place,
                                               std::shared_ptr<Link> link, uint32_t msg_id,
                                               std::vector<uint8_t> data) {
  // Held by the write to its last byte, so the bytes of two sends never interleave; waiting
  // for it can be cancelled, and a cancelled wait leaves the line.
  auto guard = co_await place.async_scoped_claim();
  WriteTurn turn{std::move(client), std::move(guard)};
  auto write = write_step(link, std::move(turn), msg_id, std::move(data));
  std::optional<Result<void>> written = co_await utils::finish_on(link->strand, std::move(write));
  if (!written) co_return fail("send cancelled");  // the caller was cancelled: nobody reads this
  if (!*written) co_return fail("Failed to send command to TCP server: " + written->error().text());
  co_return msg_id;
}

}  // namespace

asio::awaitable<Result<void>> start_data_stream(std::shared_ptr<TcpClient> client, ChunkSink sink) {
  utils::AsyncMutex::Place place = client->mutex_.take_place();
  std::shared_ptr<Link> link = client->link_;
  const asio::ip::address addr = client->addr_;
  const uint16_t port = client->port_;
  return start_in_turn(std::move(client), std::move(place), std::move(link), addr, port, std::move(sink));
}

asio::awaitable<Result<uint32_t>> send_command(std::shared_ptr<TcpClient> client, uint32_t msg_id,
                                               std::vector<uint8_t> data) {
  utils::AsyncMutex::Place place = client->mutex_.take_place();
  std::shared_ptr<Link> link = client->link_;
  return send_in_turn(std::move(client), std::move(place), std::move(link), msg_id, std::move(data));
}

asio::awaitable<bool> is_connected(std::shared_ptr<TcpClient> client) {
  co_return co_await utils::run_on(client->link_->strand, connected_step(client->link_));
}

}  // namespace dvr::tcp
