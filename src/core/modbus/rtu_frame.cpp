// RTU request encoding and reply checking.
#include "modbus/rtu_frame.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "utils/crc.hpp"

namespace dvr::modbus {
namespace {

// Turns a Request into the bytes of an RTU frame and judges the bytes that come back. The caller
// drives ReplyReader: it asks missing(), feeds that many bytes and asks again, since the length
// may grow once the byte count is in. At 0, another_slaves_frame() and wrong_length() tell it
// whether to drop the frame with restart(), and finish() yields a Reply or a ClientError. These
// checks share expected_length(), so they agree on where a frame ends. The reader keeps only a
// reference to the request, which must outlive it.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// High byte first: 0x01 0x02 gives 258. There is no bounds check, so the caller must know that at
// + 1 lies inside the buffer.
uint16_t get_u16(const std::vector<uint8_t>& b, std::size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// Smallest reply: slave, function, exception code, CRC.
constexpr std::size_t kMinReply = 5;
// Slave, function, byte count, then the data and the CRC.
constexpr std::size_t kReadHeader = 3;
// Slave, function, address, value or quantity, CRC: the echo of a write.
constexpr std::size_t kWriteEcho = 8;

}  // namespace

std::vector<uint8_t> encode_request(const Request& request) {
  std::vector<uint8_t> out;
  // Nine bytes surround the words of a multiple write: slave, function, address (2), count (2),
  // byte count and CRC (2).
  out.reserve(9 + 2 * request.data.size());
  out.push_back(request.slave);
  out.push_back(static_cast<uint8_t>(request.function));
  put_u16(out, request.address);
  if (request.function == Function::WriteMultipleRegisters) {
    put_u16(out, static_cast<uint16_t>(request.data.size()));
    // One byte holds this count, so the caller must keep to kMaxWriteWords: 123 words give 246.
    out.push_back(static_cast<uint8_t>(2 * request.data.size()));
    for (uint16_t w : request.data) put_u16(out, w);
  } else {
    put_u16(out, request.quantity);
  }
  // Computed before the CRC bytes are appended, so it covers exactly the bytes pushed so far. Its
  // low byte goes first, unlike the other 16-bit fields.
  const uint16_t crc = utils::crc16_modbus(out);
  out.push_back(static_cast<uint8_t>(crc & 0xFF));
  out.push_back(static_cast<uint8_t>(crc >> 8));
  return out;
}

std::size_t longest_reply(const Request& request) {
  switch (request.function) {
    case Function::ReadHoldingRegisters:
    case Function::ReadInputRegisters:
      // A read of 2 registers can bring 3 + 4 + 2 = 9 bytes.
      return std::max<std::size_t>(kReadHeader + 2 * std::size_t{request.quantity} + 2, kMinReply);
    case Function::WriteSingleRegister:
    case Function::WriteMultipleRegisters:
      return kWriteEcho;
  }
  return kWriteEcho;
}

std::string exception_name(uint8_t code) {
  switch (code) {
    case 1: return "IllegalFunction";
    case 2: return "IllegalDataAddress";
    case 3: return "IllegalDataValue";
    case 4: return "ServerDeviceFailure";
    case 5: return "Acknowledge";
    case 6: return "ServerDeviceBusy";
    case 8: return "MemoryParityError";
    case 10: return "GatewayPathUnavailable";
    case 11: return "GatewayTargetDevice";
    default: return fmt::format("Custom({})", code);
  }
}

std::string_view exception_description(uint8_t code) {
  switch (code) {
    case 1: return "Illegal function";
    case 2: return "Illegal data address";
    case 3: return "Illegal data value";
    case 4: return "Server device failure";
    case 5: return "Acknowledge";
    case 6: return "Server device busy";
    case 8: return "Memory parity error";
    case 10: return "Gateway path unavailable";
    case 11: return "Gateway target device failed to respond";
    default: return "Custom";
  }
}

std::string ClientError::debug() const {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return fmt::format("{}(\"{}\")", kind == Kind::Transport ? "Transport" : "Protocol", escaped);
}

std::size_t ReplyReader::expected_length() const {
  // Without the function byte the length is unknown; the shortest reply is assumed, so that a
  // reader never asks for bytes past the frame's end.
  if (buffer_.size() < 2) return kMinReply;
  const uint8_t fn = buffer_[1];
  // Another slave's frame answers a request of its own: its function tells its length.
  const bool another = buffer_[0] != request_.slave;
  const uint8_t asked = another ? static_cast<uint8_t>(fn & 0x7F) : static_cast<uint8_t>(request_.function);
  // An exception reply carries the function with its top bit set: a request of function 3 is
  // refused with 0x83.
  if (fn == (asked | 0x80)) return kMinReply;
  if (fn != asked) return 0;
  switch (static_cast<Function>(asked)) {
    case Function::ReadHoldingRegisters:
    case Function::ReadInputRegisters:
      if (buffer_.size() < kReadHeader) return kMinReply;
      // With a byte count of 4 the frame is 3 + 4 + 2 = 9 bytes, so after the first 5 bytes
      // missing() goes from 0 to 4.
      return kReadHeader + buffer_[2] + 2;
    case Function::WriteSingleRegister:
    case Function::WriteMultipleRegisters:
      return kWriteEcho;
  }
  return 0;  // another slave's frame of a function this master never asks for
}

std::size_t ReplyReader::missing() const {
  const std::size_t want = expected_length();
  // A refused header (length 0) also gives 0 here, which ends the reading and leaves finish() to
  // report the error.
  return want > buffer_.size() ? want - buffer_.size() : 0;
}

void ReplyReader::feed(std::span<const uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

ReplyReader::Crcs ReplyReader::crcs(std::size_t length) const {
  // Needs length to be at least 2 and no more than the bytes held; callers compare the buffer size
  // with the expected length first.
  const std::size_t body = length - 2;
  return {static_cast<uint16_t>(buffer_[body] | (buffer_[body + 1] << 8)),
          utils::crc16_modbus(std::span(buffer_.data(), body))};
}

bool ReplyReader::another_slaves_frame() const {
  if (buffer_.empty() || buffer_[0] == request_.slave) return false;
  const std::size_t want = expected_length();
  if (want == 0 || buffer_.size() != want) return false;
  const Crcs crc = crcs(want);
  return crc.received == crc.computed;
}

bool ReplyReader::wrong_length() const {
  if (buffer_.size() < kReadHeader || buffer_[0] != request_.slave) return false;
  // Only read replies have a byte count to compare; a write's echo is checked against the request
  // in finish().
  if (request_.function != Function::ReadHoldingRegisters && request_.function != Function::ReadInputRegisters)
    return false;
  if (buffer_[1] != static_cast<uint8_t>(request_.function)) return false;  // an exception reply is an answer
  const std::size_t want = expected_length();
  if (buffer_.size() != want) return false;
  const Crcs crc = crcs(want);
  return crc.received == crc.computed && buffer_[2] != 2 * std::size_t{request_.quantity};
}

std::variant<Reply, ClientError> ReplyReader::finish() const {
  auto protocol = [](std::string text) { return ClientError{ClientError::Kind::Protocol, std::move(text)}; };
  const std::size_t want = expected_length();
  // Length 0 arises only once two bytes are in, so buffer_[1] exists here.
  if (want == 0) return protocol(fmt::format("unexpected function code {} in reply", buffer_[1]));
  if (buffer_.size() < want) return protocol(fmt::format("incomplete reply of {} bytes", buffer_.size()));

  const Crcs crc = crcs(want);
  // The CRC is checked before any field is believed, so a damaged slave byte is reported as a bad
  // CRC and not as a reply from another slave.
  if (crc.received != crc.computed)
    return protocol(fmt::format("invalid CRC: received 0x{:04X}, computed 0x{:04X}", crc.received, crc.computed));
  if (buffer_[0] != request_.slave)
    return protocol(fmt::format("reply from slave {}, expected slave {}", buffer_[0], request_.slave));

  // expected_length() has already let through only the asked function or its exception form, so
  // the top bit alone tells them apart.
  if (buffer_[1] & 0x80) return Reply{ExceptionReply{buffer_[2]}};
  switch (request_.function) {
    case Function::ReadHoldingRegisters:
    case Function::ReadInputRegisters: {
      const std::size_t n = buffer_[2];
      // Words are read in byte pairs; with a count of 3 the second word would take the first CRC
      // byte as its low half.
      if (n % 2 != 0) return protocol(fmt::format("odd byte count {} in reply", n));
      Words words;
      for (std::size_t i = 0; i < n; i += 2) words.words.push_back(get_u16(buffer_, kReadHeader + i));
      return Reply{std::move(words)};
    }
    case Function::WriteSingleRegister:
      // A write counts as done only if the reply repeats its address (bytes 2 and 3) and its value
      // (bytes 4 and 5).
      if (get_u16(buffer_, 2) != request_.address || get_u16(buffer_, 4) != request_.quantity)
        return protocol(fmt::format("reply echoes address {} value {}", get_u16(buffer_, 2), get_u16(buffer_, 4)));
      return Reply{Written{}};
    case Function::WriteMultipleRegisters:
      if (get_u16(buffer_, 2) != request_.address || get_u16(buffer_, 4) != request_.data.size())
        return protocol(fmt::format("reply echoes address {} count {}", get_u16(buffer_, 2), get_u16(buffer_, 4)));
      return Reply{Written{}};
  }
  return protocol("unknown function");
}

}  // namespace dvr::modbus
