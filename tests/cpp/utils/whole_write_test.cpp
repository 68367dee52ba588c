// Frames written whole over a pseudo-terminal whose far end reads only when told: a stall is
// reported, cancellation withdraws a frame only before its first byte, and a cancelled
// caller of finish_on stops waiting while its write goes on to the last byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "utils/finish_on.hpp"
#include "support/run_task.hpp"
#include "utils/whole_write.hpp"

namespace dvr::utils {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using End = WriteOutcome::End;

// The writer's side is the pseudo-terminal's slave, as a serial port is opened.
struct Line {
  int master = -1;
  asio::posix::stream_descriptor writer;
  explicit Line(asio::io_context& io) : writer(io) {
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
    writer.assign(slave);
  }
  ~Line() { ::close(master); }
  // Everything the far end can read within `quiet` of silence.
  Bytes drain(std::chrono::milliseconds quiet = 300ms) {
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return out;
      out.insert(out.end(), buf, buf + n);
    }
  }
  // Fills the line until it has taken no byte for a while: the kernel moves bytes on between
  // its buffers after a refusal, making room for a few more.
  void fill() {
    const Bytes junk(4096, 0xEE);
    auto last_taken = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last_taken < 200ms) {
      if (::write(writer.native_handle(), junk.data(), junk.size()) > 0) last_taken = std::chrono::steady_clock::now();
      else std::this_thread::sleep_for(5ms);
    }
  }
};

Bytes pattern(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

// Spawns write_whole on `io`, cancelled by `cancel` when emitted.
void spawn_write(asio::io_context& io, Line& line, const Bytes& data, std::chrono::milliseconds stall,
                 asio::cancellation_signal& cancel, std::optional<WriteOutcome>& out) {
  asio::co_spawn(io, write_whole(line.writer, std::span<const uint8_t>(data), stall),
                 asio::bind_cancellation_slot(cancel.slot(), [&out](std::exception_ptr e, WriteOutcome o) {
                   ASSERT_FALSE(e);
                   out = o;
                 }));
}

TEST(WholeWriteTest, AFarEndThatStopsReadingStallsTheWrite) {
  asio::io_context io;
  Line line(io);
  const Bytes data = pattern(1 << 20);
  asio::cancellation_signal never;
  std::optional<WriteOutcome> out;
  spawn_write(io, line, data, 100ms, never, out);
  ASSERT_TRUE(testing::run_until(io, [&] { return out.has_value(); }));
  EXPECT_EQ(out->end, End::Stalled);
  EXPECT_GT(out->written, 0u);
  EXPECT_LT(out->written, data.size());
  EXPECT_TRUE(out->torn());
  EXPECT_EQ(write_stall_text(100ms), "no byte could be written for 0.1 s");
}

// Cancelled before its first byte, a frame is withdrawn: nothing of it goes out.
TEST(WholeWriteTest, CancellationBeforeTheFirstByteWithdrawsTheFrame) {
  asio::io_context io;
  Line line(io);
  line.fill();  // no room: the write waits before its first byte
  const Bytes data = pattern(100);
  asio::cancellation_signal cancel;
  std::optional<WriteOutcome> out;
  spawn_write(io, line, data, 10s, cancel, out);
  asio::steady_timer later(io, 50ms);
  later.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(testing::run_until(io, [&] { return out.has_value(); }));
  EXPECT_EQ(out->end, End::Withdrawn);
  EXPECT_EQ(out->written, 0u);
  const Bytes seen = line.drain();
  EXPECT_FALSE(seen.empty());
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](uint8_t b) { return b == 0xEE; }));
}

// A caller cancelled while its frame is part-way out stops waiting at once; the frame still
// goes out whole.
TEST(WholeWriteTest, ACancelledCallerStopsWaitingWhileItsFrameGoesOutWhole) {
  asio::io_context io;
  Line line(io);
  const Bytes first = pattern(256 << 10);
  std::optional<WriteOutcome> task_end;
  std::optional<std::optional<WriteOutcome>> caller_end;
  auto task = [&]() -> asio::awaitable<WriteOutcome> {
    WriteOutcome o = co_await write_whole(line.writer, std::span<const uint8_t>(first), 10s);
    task_end = o;
    co_return o;
  };
  auto caller = [&]() -> asio::awaitable<void> {
    caller_end = co_await finish_on(io.get_executor(), task());
  };
  asio::cancellation_signal cancel;
  asio::co_spawn(io, caller(), asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  asio::steady_timer later(io, 50ms);  // by then the far end's buffer is full: the write waits for room
  later.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(testing::run_until(io, [&] { return caller_end.has_value(); }));
  EXPECT_FALSE(caller_end->has_value());  // resumed with nothing, while the far end reads nothing
  EXPECT_FALSE(task_end.has_value());

  Bytes seen;
  std::thread reader([&] { seen = line.drain(); });
  ASSERT_TRUE(testing::run_until(io, [&] { return task_end.has_value(); }));
  reader.join();
  EXPECT_EQ(task_end->end, End::Whole);
  EXPECT_EQ(task_end->written, first.size());
  EXPECT_EQ(seen, first);
}

}  // namespace
}  // namespace dvr::utils
