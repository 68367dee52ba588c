// Modbus RTU framing: request encoding, exception codes, and the reply step machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dvr::modbus {

enum class Function : uint8_t {
  ReadHoldingRegisters = 3,
  ReadInputRegisters = 4,
  WriteSingleRegister = 6,
  WriteMultipleRegisters = 16,
};

// One request. `quantity` is the count of a read or the value of a single write; `data`
// holds the words of a multiple write.
struct Request {
  uint8_t slave = 0;
  Function function = Function::ReadHoldingRegisters;
  uint16_t address = 0;
  uint16_t quantity = 0;
  std::vector<uint16_t> data;
};

// The request's bytes on the wire, CRC appended (low byte first). A multiple write carries
// at most 123 words: its byte count field is one byte and the frame at most 256 bytes.
std::vector<uint8_t> encode_request(const Request& request);

inline constexpr std::size_t kMaxWriteWords = 123;

// "IllegalFunction" ... "GatewayTargetDevice" for the standard codes, "Custom(n)" otherwise.
std::string exception_name(uint8_t code);
// "Illegal function" ... "Gateway target device failed to respond", "Custom" otherwise.
std::string_view exception_description(uint8_t code);

// A failure of the client itself: the port is gone or unusable (Transport), or the reply
// breaks the protocol (Protocol). `debug()` is its form in the retry warnings.
struct ClientError {
  enum class Kind { Transport, Protocol } kind;
  std::string text;
  std::string debug() const;
};

struct Words {
  std::vector<uint16_t> words;
};
struct Written {};
struct ExceptionReply {
  uint8_t code;
};
using Reply = std::variant<Words, Written, ExceptionReply>;

// Collects the bytes of the reply to one request and checks it. Only as many bytes are
// asked for as the reply can still hold, so nothing past its end is consumed.
class ReplyReader {
 public:
  explicit ReplyReader(const Request& request) : request_(request) {}

  // Bytes still missing before the reply can be judged; 0 once it is complete or failed.
  std::size_t missing() const;
  void feed(std::span<const uint8_t> bytes);
  // The checked reply; a ClientError when it is malformed, the CRC is wrong, or it comes
  // from another slave or for another function.
  std::variant<Reply, ClientError> finish() const;

 private:
  // The reply's whole length as far as the header tells it, or 0 for a header no reply to
  // this request can have.
  std::size_t expected_length() const;

  const Request& request_;
  std::vector<uint8_t> buffer_;
};

}  // namespace dvr::modbus
