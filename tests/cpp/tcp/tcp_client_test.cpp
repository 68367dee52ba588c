// TCP link against a loopback acceptor: connect, chunks in order, raw sends, refused
// connects, drops and reconnects, half-closed and reset peers, an idle connection that sleeps.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "tcp/tcp_client.hpp"
#include "support/log_capture.hpp"
#include "utils/log.hpp"

namespace dvr::tcp {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

constexpr auto kIoTimeout = 10s;

// The facade's records of the TCP target. The capture is process-wide and cleared when a
// test makes its own, so each test sees only its own records.
struct Capture {
  ::dvr::testing::LogCapture capture;
  std::vector<std::pair<log::Level, std::string>> snapshot() const {
    std::vector<std::pair<log::Level, std::string>> out;
    for (const auto& l : capture.lines(kTcpTarget)) out.emplace_back(l.level, l.message);
    return out;
  }
  bool has(log::Level level, const std::string& text) const {
    for (const auto& l : snapshot())
      if (l.first == level && l.second == text) return true;
    return false;
  }
};

// Collects what a sink receives.
struct Collector {
  std::mutex mutex;
  std::condition_variable cv;
  Bytes bytes;
  std::vector<size_t> chunk_sizes;
  // Held by every sink made here: the link has let go of them once only this one is left.
  std::shared_ptr<int> held = std::make_shared<int>(0);

  ChunkSink sink() {
    return [this, held = held](std::span<const uint8_t> chunk) {
      std::lock_guard lock(mutex);
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
      chunk_sizes.push_back(chunk.size());
      cv.notify_all();
    };
  }
  bool wait_released() {
    const auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
    while (held.use_count() > 1) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kIoTimeout, [&] { return bytes.size() >= n; });
  }
  Bytes received() {
    std::lock_guard lock(mutex);
    return bytes;
  }
};

// Reads exactly n bytes from a blocking socket, giving up after the I/O time-out.
Bytes read_exact(tcp::socket& peer, size_t n) {
  Bytes out;
  auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd p{peer.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[4096];
    ssize_t got = ::recv(peer.native_handle(), buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

bool readable_within(tcp::socket& peer, int ms) {
  pollfd p{peer.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class TcpClientTest : public ::testing::Test {
 protected:
  // Runs a coroutine on the pool and waits for its value.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(pool_, std::move(task), asio::use_future);
    if (future.wait_for(kIoTimeout) != std::future_status::ready) throw std::runtime_error("operation timed out");
    return future.get();
  }

  std::shared_ptr<TcpClient> client_for(const tcp::acceptor& acceptor) {
    auto ep = acceptor.local_endpoint();
    auto client = TcpClient::create(pool_.get_executor(), ep.address().to_string(), ep.port());
    EXPECT_TRUE(client.has_value());
    return *client;
  }

  Collector a_, b_;
  asio::io_context server_io_;  // synchronous peer side only; never run
  // Destroyed first: stops the workers and drops the read tasks before the collectors go.
  asio::thread_pool pool_{2};
};

TEST(TcpAddressTest, OnlyAddressLiterals) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"::1", true}, Case{"fe80::1", true}, Case{"10.1.2.3", true},
                        Case{"localhost", false}, Case{"1.2.3", false}, Case{"", false}, Case{"::1%lo", false},
                        Case{"256.0.0.1", false}, Case{"[::1]", false}}) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_ip_literal(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(parsed.error().text(), "invalid IP address syntax");
    }
  }
}

TEST_F(TcpClientTest, StreamsChunksInOrderAndSendsBytesUnchanged) {
  Capture logs;
  DVR_REQUIRE_LOG_CAPTURE(logs.capture);
  tcp::acceptor acceptor(server_io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  auto client = client_for(acceptor);

  ASSERT_TRUE(run(start_data_stream(client, a_.sink())).has_value());
  tcp::socket peer = acceptor.accept();
  const std::vector<std::pair<log::Level, std::string>> connect_lines{
      {log::Level::Info, "tcp data stream subscribe"},
      {log::Level::Info, fmt::format("Connecting to 127.0.0.1:{}", port)},
      {log::Level::Debug, "Connection established"},
      {log::Level::Debug, "TcpStream ready"},
      {log::Level::Debug, "tcp enable_listening"},
      {log::Level::Debug, "TcpStream enabled"},
      {log::Level::Info, fmt::format("Connected to 127.0.0.1:{}", port)},
  };
  auto lines = logs.snapshot();
  ASSERT_GE(lines.size(), connect_lines.size());
  EXPECT_EQ(std::vector(lines.begin(), lines.begin() + connect_lines.size()), connect_lines);

  // A burst of 100000 bytes arrives whole, in order, in reads of at most 40960 bytes.
  Bytes burst(100000);
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i * 7 % 251);
  asio::write(peer, asio::buffer(burst));
  ASSERT_TRUE(a_.wait_for(burst.size()));
  EXPECT_EQ(a_.received(), burst);
  std::vector<size_t> sizes;
  {
    std::lock_guard lock(a_.mutex);
    sizes = a_.chunk_sizes;
  }
  EXPECT_GE(sizes.size(), 3u);
  size_t large = 0;
  for (size_t n : sizes) {
    EXPECT_LE(n, kReadCapacity);
    if (n > 40000) {
      ++large;
      EXPECT_TRUE(logs.has(log::Level::Warn, fmt::format("tcp read {} bytes", n)));
    }
  }
  size_t warned = 0;
  for (const auto& l : logs.snapshot()) warned += l.first == log::Level::Warn && l.second.starts_with("tcp read ");
  EXPECT_EQ(warned, large);

  auto sent = run(send_command(client, 7, Bytes{1, 2, 3}));
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_EQ(*sent, 7u);
  EXPECT_EQ(read_exact(peer, 3), (Bytes{1, 2, 3}));
  EXPECT_FALSE(readable_within(peer, 200));  // no framing, header or id was added
  EXPECT_TRUE(logs.has(log::Level::Trace, "Sending message with ID: 7"));
}

TEST_F(TcpClientTest, Ipv6LiteralConnectsAndShowsBrackets) {
  Capture logs;
  DVR_REQUIRE_LOG_CAPTURE(logs.capture);
  tcp::acceptor acceptor(server_io_);
  std::error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  acceptor.listen();
  const uint16_t port = acceptor.local_endpoint().port();
  auto client = client_for(acceptor);

  ASSERT_TRUE(run(start_data_stream(client, a_.sink())).has_value());
  tcp::socket peer = acceptor.accept();
  EXPECT_TRUE(logs.has(log::Level::Info, fmt::format("Connecting to ::1:{}", port)));
  EXPECT_TRUE(logs.has(log::Level::Info, fmt::format("Connected to [::1]:{}", port)));
  asio::write(peer, asio::buffer("ab", 2));
  ASSERT_TRUE(a_.wait_for(2));
  EXPECT_EQ(a_.received(), (Bytes{'a', 'b'}));
}

TEST_F(TcpClientTest, SecondStartAttachesAnotherSinkWithoutReconnecting) {
  Capture logs;
  DVR_REQUIRE_LOG_CAPTURE(logs.capture);
  tcp::acceptor acceptor(server_io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto client = client_for(acceptor);
  ASSERT_TRUE(run(start_data_stream(client, a_.sink())).has_value());
  tcp::socket peer = acceptor.accept();

  ASSERT_TRUE(run(start_data_stream(client, b_.sink())).has_value());
  EXPECT_TRUE(logs.has(log::Level::Warn, "Connection already exists."));
  acceptor.non_blocking(true);
  std::error_code ec;
  tcp::socket second = acceptor.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block);  // no second connection was made

  asio::write(peer, asio::buffer("hello", 5));
  ASSERT_TRUE(a_.wait_for(5));
  ASSERT_TRUE(b_.wait_for(5));
  EXPECT_EQ(a_.received(), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(b_.received(), a_.received());
}

TEST_F(TcpClientTest, SendWithoutConnectionFails) {
  auto client = TcpClient::create(pool_.get_executor(), "127.0.0.1", 9);
  ASSERT_TRUE(client.has_value());
  auto sent = run(send_command(*client, 7, Bytes{1, 2, 3}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "Failed to send command to TCP server: No active connection");
}

TEST_F(TcpClientTest, RefusedConnectAttachesNothing) {
  // A port that was just free: nothing listens there.
  tcp::acceptor acceptor(server_io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint ep = acceptor.local_endpoint();
  acceptor.close();
  auto client = *TcpClient::create(pool_.get_executor(), "127.0.0.1", ep.port());

  auto started = run(start_data_stream(client, a_.sink()));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(),
            "Failed to connect to TCP server: " + std::system_category().message(ECONNREFUSED));
  EXPECT_FALSE(run(is_connected(client)));

  // Once something listens, a new start connects; the failed start's sink gets nothing.
  std::error_code ec;
  acceptor.open(tcp::v4());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep, ec);
  if (ec) GTEST_SKIP() << "port taken meanwhile: " << ec.message();
  acceptor.listen();
  ASSERT_TRUE(run(start_data_stream(client, b_.sink())).has_value());
  tcp::socket peer = acceptor.accept();
  asio::write(peer, asio::buffer("xyz", 3));
  ASSERT_TRUE(b_.wait_for(3));
  // Sinks run in one pass per chunk: had the first sink been attached, it would have it now.
  EXPECT_TRUE(a_.received().empty());
}

// A peer that drops the link after each start: each start connects anew, and each
// connection's bytes reach the sink of its own start only.
TEST_F(TcpClientTest, EachStartAfterADropFeedsOnlyItsOwnSink) {
  Capture logs;
  DVR_REQUIRE_LOG_CAPTURE(logs.capture);
  tcp::acceptor acceptor(server_io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto client = client_for(acceptor);
  Collector sinks[3];
  for (uint8_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(::testing::Message() << "connection " << int{k});
    ASSERT_TRUE(run(start_data_stream(client, sinks[k].sink())).has_value());
    tcp::socket peer = acceptor.accept();
    const uint8_t byte = static_cast<uint8_t>('1' + k);
    asio::write(peer, asio::buffer(&byte, 1));
    ASSERT_TRUE(sinks[k].wait_for(1));
    // Half a frame of a dead connection must not reach a later one's parsers.
    asio::write(peer, asio::buffer("HTV", 3));
    ASSERT_TRUE(sinks[k].wait_for(4));
    peer.close();
    ASSERT_TRUE(sinks[k].wait_released()) << "the read task kept its sink";
  }
  EXPECT_FALSE(logs.has(log::Level::Warn, "Connection already exists."));
  for (uint8_t k = 0; k < 3; ++k)
    EXPECT_EQ(sinks[k].received(), (Bytes{static_cast<uint8_t>('1' + k), 'H', 'T', 'V'})) << int{k};
}

// A peer that shuts down only its sending side still reads: sends go on, and reach it.
TEST_F(TcpClientTest, HalfClosedPeerStillReceives) {
  Capture logs;
  DVR_REQUIRE_LOG_CAPTURE(logs.capture);
  tcp::acceptor acceptor(server_io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto client = client_for(acceptor);
  ASSERT_TRUE(run(start_data_stream(client, a_.sink())).has_value());
  tcp::socket peer = acceptor.accept();
  peer.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(a_.wait_released());
  EXPECT_TRUE(logs.has(log::Level::Warn, "Connection closed by peer."));
  EXPECT_TRUE(run(is_connected(client)));

  for (uint8_t id : {1, 2}) {
    auto sent = run(send_command(client, id, Bytes{id, 0xAB}));
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    EXPECT_EQ(*sent, id);
  }
  EXPECT_EQ(read_exact(peer, 4), (Bytes{1, 0xAB, 2, 0xAB}));

  // A start wants a connection that reads: it connects anew and takes over the sends.
  ASSERT_TRUE(run(start_data_stream(client, b_.sink())).has_value());
  EXPECT_FALSE(logs.has(log::Level::Warn, "Connection already exists."));
  tcp::socket second = acceptor.accept();
  ASSERT_TRUE(run(send_command(client, 3, Bytes{3})).has_value());
  EXPECT_EQ(read_exact(second, 1), (Bytes{3}));
  asio::write(second, asio::buffer("ok", 2));
  ASSERT_TRUE(b_.wait_for(2));
  EXPECT_TRUE(a_.received().empty());
}

// Once the operating system reports the connection gone (a reset, or a write to a peer that
// closed both sides), the slot empties: sends say so, and a start reconnects.
TEST_F(TcpClientTest, AFailedConnectionEmptiesTheSlot) {
  Collector collectors[2][2];  // outlive the read tasks of both rounds
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset by the peer" : "peer closed both sides");
    tcp::acceptor acceptor(server_io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto client = client_for(acceptor);
    Collector& first = collectors[reset][0];
    Collector& second = collectors[reset][1];
    ASSERT_TRUE(run(start_data_stream(client, first.sink())).has_value());
    {
      tcp::socket peer = acceptor.accept();
      // An explicit close keeps the linger setting (a destructor clears it): a reset is sent.
      if (reset) peer.set_option(asio::socket_base::linger(true, 0));
      peer.close();
    }
    ASSERT_TRUE(first.wait_released());
    if (!reset) {
      // The end of stream leaves the connection for writes; the peer answers the first one
      // with a reset, and a later one fails.
      const auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
      for (;;) {
        auto sent = run(send_command(client, 5, Bytes{5}));
        if (!sent) {
          EXPECT_NE(sent.error().text(), "Failed to send command to TCP server: No active connection");
          break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "writes to a closed peer kept succeeding";
        std::this_thread::sleep_for(10ms);
      }
    }
    EXPECT_FALSE(run(is_connected(client)));
    auto sent = run(send_command(client, 6, Bytes{6}));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().text(), "Failed to send command to TCP server: No active connection");

    ASSERT_TRUE(run(start_data_stream(client, second.sink())).has_value());
    tcp::socket peer = acceptor.accept();
    ASSERT_TRUE(run(send_command(client, 7, Bytes{7})).has_value());
    EXPECT_EQ(read_exact(peer, 1), (Bytes{7}));
    asio::write(peer, asio::buffer("x", 1));
    ASSERT_TRUE(second.wait_for(1));
  }
}

TEST_F(TcpClientTest, IdleConnectionSleeps) {
  tcp::acceptor acceptor(server_io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto client = client_for(acceptor);
  ASSERT_TRUE(run(start_data_stream(client, a_.sink())).has_value());
  tcp::socket peer = acceptor.accept();

  // A read loop that polled the socket would keep a worker busy for the whole pause.
  const double cpu_before = process_cpu_seconds();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(process_cpu_seconds() - cpu_before, 0.25);

  asio::write(peer, asio::buffer("z", 1));
  ASSERT_TRUE(a_.wait_for(1));
}

}  // namespace
}  // namespace dvr::tcp
