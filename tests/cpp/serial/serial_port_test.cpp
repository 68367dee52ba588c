// Serial opening on pseudo-terminals: line speed, shared access after opening, failures, and
// who may set a device up: an open only where no hand client holds it, else its line's turn.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include "serial/serial_line.hpp"
#include "serial/serial_port.hpp"
#include "serial/termios2.hpp"
#include "support/forked_child.hpp"
#include "support/pty_peer.hpp"
#include "support/run_task.hpp"

namespace dvr::serial {
namespace {

using namespace std::chrono_literals;

uint32_t speed_of(int fd) {
  uint32_t in = 0, out = 0;
  EXPECT_EQ(detail::get_line_speed(fd, &in, &out), 0);
  EXPECT_EQ(in, out);
  return out;
}

// Whether `fd` has input waiting (it is non-blocking).
bool has_input(int fd) {
  uint8_t b;
  const ssize_t n = read(fd, &b, 1);
  return n == 1 || (n < 0 && errno != EAGAIN);
}

TEST(SerialPortTest, AnyBitRateIsSetThroughTermios2) {
  testing::PtyPeer peer;
  for (uint32_t baud : {9600u, 115200u, 460800u, 250000u}) {
    SCOPED_TRACE(baud);
    auto fd = open_serial_fd(peer.path(), baud);
    ASSERT_TRUE(fd) << fd.error().full();
    EXPECT_EQ(speed_of(fd->get()), baud);
  }
}

TEST(SerialPortTest, ExclusiveUseIsReleasedAfterOpening) {
  testing::PtyPeer peer;
  auto first = open_serial_fd(peer.path(), 115200);
  ASSERT_TRUE(first) << first.error().full();
  auto second = open_serial_fd(peer.path(), 115200);
  EXPECT_TRUE(second) << second.error().full();
}

TEST(SerialPortTest, AStreamStartsWithoutTheInputBefore) {
  testing::PtyPeer peer;
  auto first = open_serial_fd(peer.path(), 115200);
  ASSERT_TRUE(first);
  peer.inject({1, 2, 3});
  usleep(20000);
  auto second = open_serial_fd(peer.path(), 115200);
  ASSERT_TRUE(second);
  EXPECT_FALSE(has_input(first->get()));  // one input queue: the device's
}

// An alias of a terminal (/dev/tty stands for the process's controlling terminal) is the
// terminal's own line: two clients opened through both names take turns.
TEST(SerialPortTest, ATerminalsAliasIsItsLine) {
  testing::PtyPeer peer;
  const int status = testing::in_forked_child([&peer] {
    if (setsid() < 0) return false;
    const int own = ::open(peer.path().c_str(), O_RDWR);  // becomes the controlling terminal
    if (own < 0 || ioctl(own, TIOCSCTTY, 0) != 0) return false;
    auto named = open_device(peer.path(), 115200, LineUse::Join);
    auto alias = open_device("/dev/tty", 115200, LineUse::Join);
    return named && alias && named->line == alias->line;
  });
  EXPECT_EQ(status, 0);
}

TEST(SerialPortTest, MissingPortFailsWithTheSystemText) {
  auto fd = open_serial_fd("/dev/does-not-exist-dvr", 115200);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message, "No such file or directory (os error 2)");
  auto not_a_tty = open_serial_fd("/dev/null", 115200);
  ASSERT_FALSE(not_a_tty);
}

// A device that a hand client holds belongs to its line's turn: no open, whether of another
// hand client or of the turn holder's own port (an update's), changes its rate or drops its
// input; a byte stream, which would read the hands' replies, is refused.
TEST(SerialPortTest, OpensBesideAHeldLineLeaveItAsItIs) {
  testing::PtyPeer peer;
  asio::io_context io;
  auto client = open_device(peer.path(), 115200, LineUse::Join);
  ASSERT_TRUE(client) << client.error().full();
  ASSERT_TRUE(client->line);
  peer.inject({1, 2, 3});
  usleep(20000);
  auto other = open_device(peer.path(), 9600, LineUse::Join);
  ASSERT_TRUE(other) << other.error().full();
  EXPECT_EQ(other->line, client->line);  // one device, one line
  auto stream = open_serial_fd(peer.path(), 460800);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, "the port is the line of a hand client of this process");
  LineTurn none;
  EXPECT_FALSE(open_serial_fd(peer.path(), 460800, &none));
  {
    LineTurn turn = testing::run_task(io, take_turn(client->line), 5s);
    auto own = open_serial_fd(peer.path(), 460800, &turn);
    ASSERT_TRUE(own) << own.error().full();
  }
  EXPECT_EQ(speed_of(client->fd.get()), 115200u);
  EXPECT_TRUE(has_input(client->fd.get()));

  // Once no client holds it, an open sets the device up again.
  client.value() = OpenedDevice{};
  other.value() = OpenedDevice{};
  auto later = open_device(peer.path(), 57600, LineUse::Join);
  ASSERT_TRUE(later);
  EXPECT_EQ(speed_of(later->fd.get()), 57600u);
}

// The turn sets the rate an exchange needs, and only where the line is not at that rate as
// this process set it: an unchanged line is left alone (no settings written: a flag set
// behind the turn's back survives), a line set otherwise meanwhile is set again.
TEST(SerialPortTest, ATurnKeepsTheRateItNeeds) {
  testing::PtyPeer peer;
  asio::io_context io;
  auto client = open_device(peer.path(), 115200, LineUse::Join);
  ASSERT_TRUE(client);
  const int fd = client->fd.get();
  LineTurn turn = testing::run_task(io, take_turn(client->line), 5s);
  ASSERT_TRUE(turn);

  auto set_echo = [fd] {
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    tio.c_lflag |= ECHO;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
  };
  auto echo_on = [fd] {
    termios tio{};
    EXPECT_EQ(tcgetattr(fd, &tio), 0);
    return (tio.c_lflag & ECHO) != 0;
  };
  set_echo();
  turn.keep_rate(fd, 115200);  // as the open set it: nothing written
  EXPECT_TRUE(echo_on());
  turn.keep_rate(fd, 19200);
  EXPECT_EQ(speed_of(fd), 19200u);
  EXPECT_FALSE(echo_on());  // set up whole, raw again

  ASSERT_EQ(detail::set_raw_line(fd, 9600), 0);  // behind the turn: another process
  turn.keep_rate(fd, 19200);
  EXPECT_EQ(speed_of(fd), 19200u);

  peer.inject({7});
  usleep(20000);
  turn.discard_input(fd);
  EXPECT_FALSE(has_input(fd));

  LineTurn none;
  EXPECT_THROW(none.keep_rate(fd, 115200), Panic);
}

// Without CAP_SYS_ADMIN (as a user of the dialout group runs), a device in another opener's
// exclusive window refuses to open with EBUSY. Opens of one device in this process take turns
// around that window, so they never meet it, whatever their threads.
template <typename T>
std::string error_of(const Result<T>& opened) {
  return opened ? std::string() : opened.error().full();
}

constexpr const char* kHeldByHandClient = "the port is the line of a hand client of this process";

TEST(SerialPortTest, OpensOfOneDeviceNeverMeetEachOthersExclusiveWindow) {
  testing::PtyPeer peer;
  const std::string path = peer.path();
  const int status = testing::in_forked_child([&path] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (syscall(SYS_capget, &header, caps) != 0) return false;
    caps[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
    caps[CAP_SYS_ADMIN / 32].permitted &= ~(1u << (CAP_SYS_ADMIN % 32));
    if (syscall(SYS_capset, &header, caps) != 0) return false;
    std::atomic<int> failed{0};
    std::vector<std::thread> openers;
    for (int t = 0; t < 4; ++t)
      openers.emplace_back([&, t] {
        for (int i = 0; i < 150; ++i) {
          // Hand clients and streams alike; none holds the device long. A stream is refused
          // while another thread's hand client still holds the line, a refusal of its own
          // (Device or resource busy is what meeting a window would give).
          const std::string error = (t % 2) ? error_of(open_serial_fd(path, 115200))
                                            : error_of(open_device(path, 115200, LineUse::Join));
          if (!error.empty() && error != kHeldByHandClient) failed.fetch_add(1);
        }
      });
    for (auto& opener : openers) opener.join();
    return failed.load() == 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace dvr::serial
