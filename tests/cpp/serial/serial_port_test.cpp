// Serial opening on pseudo-terminals: line speed, shared access after opening, failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include "serial/serial_port.hpp"
#include "serial/termios2.hpp"
#include "support/pty_peer.hpp"

namespace dvr::serial {
namespace {

TEST(SerialPortTest, AnyBitRateIsSetThroughTermios2) {
  testing::PtyPeer peer;
  for (uint32_t baud : {9600u, 115200u, 460800u, 250000u}) {
    SCOPED_TRACE(baud);
    auto fd = open_serial_fd(peer.path(), baud);
    ASSERT_TRUE(fd) << fd.error().full();
    uint32_t in = 0, out = 0;
    ASSERT_EQ(detail::get_line_speed(fd->get(), &in, &out), 0);
    EXPECT_EQ(out, baud);
    EXPECT_EQ(in, baud);
  }
}

TEST(SerialPortTest, ExclusiveUseIsReleasedAfterOpening) {
  testing::PtyPeer peer;
  auto first = open_serial_fd(peer.path(), 115200);
  ASSERT_TRUE(first) << first.error().full();
  auto second = open_serial_fd(peer.path(), 115200);
  EXPECT_TRUE(second) << second.error().full();
}

TEST(SerialPortTest, StaleInputIsFlushed) {
  testing::PtyPeer peer;
  auto fd = open_serial_fd(peer.path(), 115200);
  ASSERT_TRUE(fd);
  peer.inject({1, 2, 3});
  usleep(20000);
  flush_input(fd->get());
  uint8_t b;
  EXPECT_EQ(read(fd->get(), &b, 1), -1);  // non-blocking and empty
  EXPECT_EQ(errno, EAGAIN);
}

TEST(SerialPortTest, MissingPortFailsWithTheSystemText) {
  auto fd = open_serial_fd("/dev/does-not-exist-dvr", 115200);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message, "No such file or directory (os error 2)");
  auto not_a_tty = open_serial_fd("/dev/null", 115200);
  ASSERT_FALSE(not_a_tty);
}

}  // namespace
}  // namespace dvr::serial
