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

// The most bytes a reply to `request` can have: a read's words (slave, function, byte count,
// two bytes a word, CRC), a write's echo, or an exception reply, whichever is longest.
std::size_t longest_reply(const Request& request);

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
//
// A frame that starts with another slave's id is no reply to this request: it is measured by
// its own header, as a reply of that slave to its own function, and once whole with a valid
// CRC it is a frame of another slave (another_slaves_frame()), which the caller drops before
// reading on (restart()). One whose header fits no reply, or whose CRC fails, fails the
// reply as any broken reply does.
class ReplyReader {
 public:
  explicit ReplyReader(const Request& request) : request_(request) {}

  // Bytes still missing before the frame can be judged; 0 once it is complete or failed.
  std::size_t missing() const;
  void feed(std::span<const uint8_t> bytes);
  // Whether the bytes read make one whole frame of a slave other than the one asked, CRC
  // valid.
  bool another_slaves_frame() const;
  // Whether the bytes read make one whole read reply of the asked slave and function, CRC
  // valid, whose byte count is not twice the count asked: an answer to another request (a
  // copy of an earlier one, say), which a read must not take for its own while its own may
  // still come.
  bool wrong_length() const;
  // The slave of the frame read so far (the first byte).
  uint8_t frame_slave() const { return buffer_.empty() ? 0 : buffer_[0]; }
  std::size_t frame_size() const { return buffer_.size(); }
  // Forgets the bytes read, to read the next frame.
  void restart() { buffer_.clear(); }
  // The checked reply; a ClientError when it is malformed, the CRC is wrong, or it comes
  // from another slave or for another function.
  std::variant<Reply, ClientError> finish() const;

 private:
  // The frame's whole length as far as its header tells it, or 0 for a header no reply to
  // this request (nor, from another slave, any reply) can have.
  std::size_t expected_length() const;
  // The CRC a frame of `length` bytes carries, and the one its bytes make.
  struct Crcs {
    uint16_t received;
    uint16_t computed;
  };
  Crcs crcs(std::size_t length) const;

  const Request& request_;
  std::vector<uint8_t> buffer_;
};

}  // namespace dvr::modbus
