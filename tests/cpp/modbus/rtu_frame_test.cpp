// RTU framing: request bytes worked out by hand, exception texts, reply checking.
#include <gtest/gtest.h>

#include "modbus/rtu_frame.hpp"
#include "support/pty_peer.hpp"

namespace dvr::modbus {
namespace {

using testing::Bytes;

TEST(RtuFrameTest, RequestBytes) {
  struct Case {
    const char* name;
    Request request;
    Bytes wire;
  };
  // (A vector member of a braced table element trips GCC 12's maybe-uninitialized check.)
  const Request multiple{0x11, Function::WriteMultipleRegisters, 0x0001, 0, std::vector<uint16_t>{0x000A, 0x0102}};
  // The textbook frames of the Modbus serial-line documents.
  const Case cases[] = {
      {"read holding", {0x11, Function::ReadHoldingRegisters, 0x006B, 3, {}},
       {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}},
      {"read holding slave 1", {1, Function::ReadHoldingRegisters, 0, 10, {}},
       {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}},
      {"write single", {0x11, Function::WriteSingleRegister, 0x0001, 3, {}},
       {0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B}},
      {"write multiple", multiple,
       {0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02, 0xC6, 0xF0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_request(c.request), c.wire);
  }
  // Function 4 differs from function 3 only in the function byte (and so the CRC).
  Request input{1, Function::ReadInputRegisters, 2000, 6, {}};
  EXPECT_EQ(encode_request(input), testing::with_crc({0x01, 0x04, 0x07, 0xD0, 0x00, 0x06}));
}

TEST(RtuFrameTest, ExceptionNamesAndDescriptions) {
  struct Case {
    uint8_t code;
    const char* name;
    const char* description;
  };
  const Case cases[] = {
      {1, "IllegalFunction", "Illegal function"},
      {2, "IllegalDataAddress", "Illegal data address"},
      {3, "IllegalDataValue", "Illegal data value"},
      {4, "ServerDeviceFailure", "Server device failure"},
      {5, "Acknowledge", "Acknowledge"},
      {6, "ServerDeviceBusy", "Server device busy"},
      {8, "MemoryParityError", "Memory parity error"},
      {10, "GatewayPathUnavailable", "Gateway path unavailable"},
      {11, "GatewayTargetDevice", "Gateway target device failed to respond"},
      {7, "Custom(7)", "Custom"},
      {9, "Custom(9)", "Custom"},
      {0, "Custom(0)", "Custom"},
      {255, "Custom(255)", "Custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(exception_name(c.code), c.name);
    EXPECT_EQ(exception_description(c.code), c.description);
  }
}

// Feeds a reply one byte at a time, as a slow line delivers it.
std::variant<Reply, ClientError> read_all(const Request& request, const Bytes& wire) {
  ReplyReader reader(request);
  std::size_t at = 0;
  while (reader.missing() > 0 && at < wire.size()) reader.feed(std::span(&wire[at++], 1));
  EXPECT_EQ(at, wire.size()) << "reader asked for fewer bytes than the reply holds";
  return reader.finish();
}

TEST(RtuFrameTest, RepliesAreCheckedAndPassedThrough) {
  const Request read{1, Function::ReadHoldingRegisters, 901, 2, {}};
  auto words = [](const std::variant<Reply, ClientError>& r) { return std::get<Words>(std::get<Reply>(r)).words; };
  // A whole reply of the asked slave and function whose byte count is not the one asked is
  // told apart (the master reads on for one of the asked length); the rest is not.
  struct Length {
    const char* name;
    Bytes wire;
    bool wrong;
  };
  Bytes bad_crc = testing::read_reply(1, 3, {1, 2, 3});
  bad_crc.back() ^= 0xFF;
  const Length lengths[] = {
      {"asked length", testing::read_reply(1, 3, {1, 2}), false},
      {"more words", testing::read_reply(1, 3, {1, 2, 3}), true},
      {"fewer words", testing::read_reply(1, 3, {1}), true},
      {"no word", testing::read_reply(1, 3, {}), true},
      {"odd byte count", testing::with_crc({1, 3, 1, 7}), true},
      {"broken crc", bad_crc, false},
      {"exception", testing::exception_reply(1, 3, 2), false},
      {"another slave", testing::read_reply(2, 3, {1, 2, 3}), false},
  };
  for (const auto& l : lengths) {
    SCOPED_TRACE(l.name);
    ReplyReader reader(read);
    std::size_t at = 0;
    while (reader.missing() > 0 && at < l.wire.size()) reader.feed(std::span(&l.wire[at++], 1));
    EXPECT_EQ(reader.wrong_length(), l.wrong);
  }
  EXPECT_EQ(longest_reply(read), 9u);
  EXPECT_EQ(longest_reply(Request{1, Function::ReadInputRegisters, 2000, 94, {}}), 193u);
  EXPECT_EQ(longest_reply(Request{1, Function::WriteMultipleRegisters, 1052, 0, {1, 2, 3}}), 8u);

  // More or fewer words than asked pass through unchanged (where the master hands them on).
  EXPECT_EQ(words(read_all(read, testing::read_reply(1, 3, {1, 2, 3}))), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(words(read_all(read, testing::read_reply(1, 3, {0xBEEF}))), (std::vector<uint16_t>{0xBEEF}));
  EXPECT_TRUE(words(read_all(read, testing::read_reply(1, 3, {}))).empty());

  auto ex = read_all(read, testing::exception_reply(1, 3, 2));
  EXPECT_EQ(std::get<ExceptionReply>(std::get<Reply>(ex)).code, 2);

  struct Bad {
    const char* name;
    Bytes wire;
    const char* text;
  };
  Bytes wrong_crc = testing::read_reply(1, 3, {7});
  wrong_crc.back() ^= 0xFF;
  const Bad bad[] = {
      {"wrong crc", wrong_crc, "invalid CRC"},
      {"other slave", testing::read_reply(2, 3, {7}), "reply from slave 2, expected slave 1"},
      {"other function", testing::with_crc({1, 4, 2, 0, 7}), "unexpected function code 4 in reply"},
      {"odd byte count", testing::with_crc({1, 3, 1, 7}), "odd byte count 1 in reply"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    ReplyReader reader(read);
    std::size_t at = 0;
    while (reader.missing() > 0 && at < b.wire.size()) reader.feed(std::span(&b.wire[at++], 1));
    auto r = reader.finish();
    ASSERT_TRUE(std::holds_alternative<ClientError>(r));
    EXPECT_EQ(std::get<ClientError>(r).kind, ClientError::Kind::Protocol);
    EXPECT_NE(std::get<ClientError>(r).text.find(b.text), std::string::npos) << std::get<ClientError>(r).text;
  }

  // Frames of other slaves are measured by their own headers, so that they can be dropped
  // whole and the reply read behind them: a reply to a read, a write's echo, an exception. One
  // whose CRC fails, or whose function no reply has, is a broken reply as above.
  struct Foreign {
    const char* name;
    Bytes wire;
    bool whole;  // a frame to drop
  };
  Bytes foreign_crc = testing::read_reply(2, 4, {7, 8});
  foreign_crc.back() ^= 0xFF;
  const Foreign foreign[] = {
      {"read reply", testing::read_reply(2, 4, {7, 8, 9}), true},
      {"write echo", testing::with_crc({3, 6, 0x03, 0xF1, 0, 1}), true},
      {"multiple write echo", testing::with_crc({3, 16, 0x04, 0x1C, 0, 3}), true},
      {"exception", testing::exception_reply(2, 16, 4), true},
      {"broken crc", foreign_crc, false},
      {"unknown function", testing::with_crc({2, 5, 0, 1, 0xFF, 0}), false},
  };
  for (const auto& f : foreign) {
    SCOPED_TRACE(f.name);
    ReplyReader reader(read);
    Bytes wire = f.wire;
    const Bytes own = testing::read_reply(1, 3, {42});
    wire.insert(wire.end(), own.begin(), own.end());
    std::size_t at = 0;
    while (reader.missing() > 0 && at < wire.size()) reader.feed(std::span(&wire[at++], 1));
    ASSERT_EQ(reader.another_slaves_frame(), f.whole);
    if (!f.whole) {
      EXPECT_TRUE(std::holds_alternative<ClientError>(reader.finish()));
      continue;
    }
    EXPECT_EQ(at, f.wire.size());  // not a byte of the reply behind it was taken
    reader.restart();
    while (reader.missing() > 0 && at < wire.size()) reader.feed(std::span(&wire[at++], 1));
    EXPECT_EQ(words(reader.finish()), std::vector<uint16_t>{42});
  }

  const Request write{1, Function::WriteSingleRegister, 1009, 1, {}};
  EXPECT_TRUE(std::holds_alternative<Written>(std::get<Reply>(read_all(write, testing::with_crc({1, 6, 0x03, 0xF1, 0, 1})))));
  EXPECT_TRUE(std::holds_alternative<ClientError>(read_all(write, testing::with_crc({1, 6, 0x03, 0xF1, 0, 2}))));
  EXPECT_EQ((ClientError{ClientError::Kind::Transport, "disconnected"}.debug()), "Transport(\"disconnected\")");
}

}  // namespace
}  // namespace dvr::modbus
