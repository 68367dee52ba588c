// Serial stream over a pseudo-terminal: attaching sinks (one reader per port), whole writes,
// the end of the loop when the device goes away, and write failures reported as errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "serial/serial_stream.hpp"
#include "support/log_capture.hpp"

namespace dvr::serial {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Upper bound shared by the pty reads, the collector waits, the coroutine results and the loops
// that poll for the end of reading, so a stream that stalls fails its test instead of hanging it.
constexpr auto kIoTimeout = 5s;

// Owns both ends of a pseudo-terminal. The test plays the device on `master`, while the stream
// under test opens the slave side by `path`. A descriptor of -1 means closed.
struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    path = name;
    termios tio{};
    tcgetattr(slave, &tio);
    // Raw mode keeps the terminal from echoing, translating or holding back bytes until a newline.
    // The test data runs through values such as 3, 4, 10 and 13, which a terminal in its default
    // mode would act on.
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
  }
  ~Pty() { close_all(); }
  // Exchanging each descriptor for -1 makes a second call harmless: the destructor runs after an
  // explicit close and must not close a number the process has since reused.
  void close_all() {
    if (master >= 0) ::close(std::exchange(master, -1));
    if (slave >= 0) ::close(std::exchange(slave, -1));
  }
  // Returns fewer than `n` bytes when the deadline passes or the read fails, so callers compare
  // the result with what they expect.
  Bytes read(size_t n) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      // Short poll slices let the loop look at the deadline again even when nothing arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[256];
      // Capped at what is still missing, so bytes beyond `n` stay in the terminal for a later
      // call.
      ssize_t got = ::read(master, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
};

// Gathers what a sink receives. The sink runs on pool threads while the test waits on its own,
// hence the mutex and condition variable.
struct Collector {
  std::mutex mutex;
  std::condition_variable cv;
  Bytes bytes;
  // The returned sink holds a pointer to this collector, which therefore has to outlive the read
  // loop that calls it.
  ChunkSink sink() {
    return [this](std::span<const uint8_t> chunk) {
      std::lock_guard lock(mutex);
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
      cv.notify_all();
    };
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    // Returns at once if the bytes are already there, and false on time-out.
    return cv.wait_for(lock, kIoTimeout, [&] { return bytes.size() >= n; });
  }
};

class SerialStreamTest : public ::testing::Test {
 protected:
  // Runs the coroutine on the pool and blocks the test thread for its result; an exception thrown
  // inside it comes out of `get()`.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(pool_, std::move(task), asio::use_future);
    if (future.wait_for(kIoTimeout) != std::future_status::ready) throw std::runtime_error("operation timed out");
    return future.get();
  }
  Result<void> attach(const SerialStreamState& state, ChunkSink sink) {
    return run(attach_serial_stream(state, pool_.get_executor(), std::move(sink)));
  }
  Result<void> write(const SerialStreamState& state, Bytes data) { return run(serial_write_data(state, std::move(data))); }

  Collector a_, b_;
  asio::thread_pool pool_{2};  // destroyed first: the read loops go before the collectors
};

TEST_F(SerialStreamTest, MissingPortAttachesNothingAndWritesAreRefused) {
  testing::LogCapture capture;
  DVR_REQUIRE_LOG_CAPTURE(capture);
  auto state = SerialStreamState::create("/dev/does-not-exist", 115200);
  auto attached = attach(state, a_.sink());
  ASSERT_FALSE(attached.has_value());
  EXPECT_EQ(attached.error().text(), "Failed to open serial port: No such file or directory (os error 2)");
  EXPECT_EQ(state.port->link, nullptr);

  auto refused = write(state, {1, 2});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Failed to write to serial port: port /dev/does-not-exist is not open");
  // Exact equality also shows that the failed attach logged nothing under this target.
  EXPECT_EQ(capture.lines(kPySerialTarget),
            (std::vector<testing::LogLine>{{log::Level::Error, kPySerialTarget, refused.error().text()}}));
}

TEST_F(SerialStreamTest, OneReaderFeedsEverySinkUntilTheDeviceGoes) {
  testing::LogCapture capture;
  DVR_REQUIRE_LOG_CAPTURE(capture);
  Pty pty;
  auto state = SerialStreamState::create(pty.path, 115200);
  ASSERT_TRUE(attach(state, a_.sink()).has_value());
  ASSERT_TRUE(attach(state, b_.sink()).has_value());
  const auto opened = capture.lines(kSerialTarget);
  ASSERT_EQ(opened.size(), 1u);  // the second start reused the port
  EXPECT_EQ(opened[0].message, "Connected to port: " + pty.path);

  // Larger than one read: both sinks get every byte, in order.
  Bytes data(3000);
  // A period of 253 does not line up with power-of-two buffers: byte 256 holds 3 where byte 0
  // holds 0, so a repeated or swapped block would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 253);
  ASSERT_EQ(::write(pty.master, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_TRUE(a_.wait_for(data.size()));
  ASSERT_TRUE(b_.wait_for(data.size()));
  EXPECT_EQ(a_.bytes, data);
  EXPECT_EQ(b_.bytes, data);

  ASSERT_TRUE(write(state, {9, 8, 7}).has_value());
  EXPECT_EQ(pty.read(3), (Bytes{9, 8, 7}));

  // Closing the master hangs up the slave that the stream still has open, which ends its read
  // loop.
  pty.close_all();
  auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
  for (;;) {
    {
      // The lock covers only the check and is released before the sleep.
      std::lock_guard lock(state.port->link->mutex);
      if (!state.port->link->reading) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "read loop did not end";
    std::this_thread::sleep_for(5ms);
  }
  // The comparison follows directly on the flag, so the end-of-loop record has to be logged before
  // `reading` turns false. Records more verbose than Info are left out.
  EXPECT_EQ(capture.lines(kSerialTarget, log::Level::Info),
            (std::vector<testing::LogLine>{{log::Level::Info, kSerialTarget, "Connected to port: " + pty.path},
                                           {log::Level::Warn, kSerialTarget, "serial_read EOF, end of stream"},
                                           {log::Level::Info, kSerialTarget, "listen_serial_stream, end of loop"}}));
  // The link outlives its read loop, so this write reaches the dead terminal and reports the
  // system's error 5, not the "is not open" text of a port that never opened.
  auto failed = write(state, {1});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "Failed to write to serial port: Input/output error (os error 5)");
  EXPECT_EQ(capture.lines(kPySerialTarget),
            (std::vector<testing::LogLine>{{log::Level::Error, kPySerialTarget, failed.error().text()}}));
}

TEST_F(SerialStreamTest, StartAfterTheDeviceWentAwayOpensThePortAnew) {
  // A device node that comes back under the same name (a re-plugged adapter): a link through
  // a symbolic link re-pointed from the first pseudo-terminal to a second one.
  char dir_template[] = "/tmp/serial_stream_testXXXXXX";
  // Fills in the X's in place, which is why the template is a writable array.
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string link_path = std::string(dir_template) + "/ttyKIT";
  auto first = std::make_unique<Pty>();
  ASSERT_EQ(::symlink(first->path.c_str(), link_path.c_str()), 0);
  auto state = SerialStreamState::create(link_path, 115200);
  ASSERT_TRUE(attach(state, a_.sink()).has_value());
  // Kept to watch the old read loop end and to compare with the link of the second attach.
  const auto first_link = state.port->link;
  first.reset();  // the device goes away; its read loop ends
  auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
  // The next attach has to wait for this: a port still being read is reused, as the previous test
  // shows.
  for (;;) {
    {
      std::lock_guard lock(first_link->mutex);
      if (!first_link->reading) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "read loop did not end";
    std::this_thread::sleep_for(5ms);
  }

  Pty second;
  // The old name must go first, since symlink fails on a path that exists.
  ASSERT_EQ(::unlink(link_path.c_str()), 0);
  ASSERT_EQ(::symlink(second.path.c_str(), link_path.c_str()), 0);
  ASSERT_TRUE(attach(state, b_.sink()).has_value());
  // A different link shows that the port was opened again; the traffic below then checks both
  // directions on the second terminal.
  EXPECT_NE(state.port->link, first_link);
  ASSERT_EQ(::write(second.master, "ok", 2), 2);
  ASSERT_TRUE(b_.wait_for(2));
  EXPECT_EQ(b_.bytes, (Bytes{'o', 'k'}));
  ASSERT_TRUE(write(state, {5}).has_value());
  EXPECT_EQ(second.read(1), (Bytes{5}));
  ::unlink(link_path.c_str());
  ::rmdir(dir_template);
}

}  // namespace
}  // namespace dvr::serial
