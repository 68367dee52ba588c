// libFuzzer target over the RTU reply reader. The input describes a request (function, slave,
// address, quantity) and a reply to it: one of every shape a slave can send (words, an
// exception, a write's echo, a wrong byte count or echo, a foreign function, a cut reply, any
// bytes), with a valid CRC or a damaged one, from the asked slave or another. The reader
// must reach the outcome the reply encodes (the decoded words, the exception code, the echo
// accepted or refused, the error text), take a whole frame of another slave for one to drop,
// never ask for more than a reply can hold nor read past what it asked for, and reach the same
// outcome however the reply is cut.
//
// Input: byte 0 picks the function (bits 0-1), the reply's shape (bits 2-4), a damaged CRC
// (bit 5) and a reply from another slave (bit 6); byte 1 the read size (1 to 16); byte 2 the
// slave; bytes 3-4 the address and 5-6 the quantity (big-endian); the rest is the material of
// the reply (its words, codes and bytes, used in turn).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "modbus/rtu_frame.hpp"

namespace {

using namespace dvr::modbus;
using Bytes = std::vector<uint8_t>;

// CRC-16/MODBUS bit by bit, as its definition reads (reflected 0x8005, register 0xFFFF), apart
// from the reader's table-driven one; checked against the published check value below.
uint16_t reference_crc16(std::span<const uint8_t> bytes) {
  uint16_t reg = 0xFFFF;
  for (uint8_t b : bytes) {
    reg ^= b;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 1) ? (reg >> 1) ^ 0xA001 : reg >> 1;
  }
  return reg;
}

void put_u16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The reply's material, in turn; zeros once it runs out.
struct Material {
  std::span<const uint8_t> bytes;
  std::size_t at = 0;
  uint8_t byte() { return at < bytes.size() ? bytes[at++] : 0; }
  uint16_t word() { return static_cast<uint16_t>(byte() << 8 | byte()); }
};

// The shapes of a reply; a shape number past the last is a proper reply too.
enum Shape : uint8_t { Proper, Exception, Malformed, ForeignFunction, Cut, AnyBytes, AnyBytesValidCrc };

// What the reader must make of a reply: the outcome, the bytes it takes, and whether they are
// a whole frame of another slave (dropped by the master, which then reads on).
struct Expected {
  std::variant<Reply, ClientError> outcome;
  std::size_t taken;
  bool another = false;
};

bool same(const std::variant<Reply, ClientError>& a, const std::variant<Reply, ClientError>& b) {
  if (a.index() != b.index()) return false;
  if (const auto* ea = std::get_if<ClientError>(&a)) {
    const auto& eb = std::get<ClientError>(b);
    return ea->kind == eb.kind && ea->text == eb.text;
  }
  const Reply& ra = std::get<Reply>(a);
  const Reply& rb = std::get<Reply>(b);
  if (ra.index() != rb.index()) return false;
  if (const auto* wa = std::get_if<Words>(&ra)) return wa->words == std::get<Words>(rb).words;
  if (const auto* xa = std::get_if<ExceptionReply>(&ra)) return xa->code == std::get<ExceptionReply>(rb).code;
  return true;  // Written
}

ClientError protocol(std::string text) { return {ClientError::Kind::Protocol, std::move(text)}; }

// Feeds `reply` to a reader of `request` in reads of at most `size` bytes, each asking no more
// than the reader says is missing; returns the outcome and the bytes taken.
Expected read_reply(const Request& request, const Bytes& reply, std::size_t size) {
  ReplyReader reader(request);
  std::size_t taken = 0;
  while (std::size_t want = reader.missing()) {
    // Slave, function, byte count, 255 data bytes and the CRC: the longest reply.
    if (taken + want > 260) std::abort();
    if (taken == reply.size()) break;
    const std::size_t n = std::min({want, size, reply.size() - taken});
    reader.feed(std::span(reply).subspan(taken, n));
    taken += n;
  }
  return {reader.finish(), taken, reader.another_slaves_frame()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool crc_checked = [] {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    if (reference_crc16(check) != 0x4B37) std::abort();  // CRC-16/MODBUS check value
    return true;
  }();
  (void)crc_checked;
  if (size < 7) return 0;
  static constexpr Function kFunctions[] = {Function::ReadHoldingRegisters, Function::ReadInputRegisters,
                                            Function::WriteSingleRegister, Function::WriteMultipleRegisters};
  const Function function = kFunctions[data[0] & 3];
  const uint8_t shape_bits = (data[0] >> 2) & 7;
  const Shape shape = shape_bits > AnyBytesValidCrc ? Proper : static_cast<Shape>(shape_bits);
  const bool damaged_crc = data[0] & 0x20;
  const bool other_slave = data[0] & 0x40;
  const std::size_t read_size = 1 + data[1] % 16;
  Request request{data[2], function, static_cast<uint16_t>(data[3] << 8 | data[4]),
                  static_cast<uint16_t>(data[5] << 8 | data[6]), {}};
  const bool read = function == Function::ReadHoldingRegisters || function == Function::ReadInputRegisters;
  if (function == Function::WriteMultipleRegisters) request.data.resize(request.quantity % (kMaxWriteWords + 1));
  // What a write's echo repeats after the address.
  const uint16_t echoed = function == Function::WriteSingleRegister ? request.quantity
                                                                    : static_cast<uint16_t>(request.data.size());
  Material in{std::span(data + 7, size - 7)};

  const uint8_t fn = static_cast<uint8_t>(function);
  const uint8_t slave = other_slave ? static_cast<uint8_t>(request.slave + 1) : request.slave;
  Bytes reply;
  Expected expected{Reply{Written{}}, 0};
  if (shape == ForeignFunction && !other_slave) {
    // Refused from its second byte; a read that asked for the shortest reply's five bytes
    // before that has taken them.
    uint8_t other = in.byte();
    if (other == fn || other == (fn | 0x80)) other ^= 0x40;
    reply = {slave, other, in.byte(), in.byte(), in.byte(), in.byte()};
    expected = {protocol(fmt::format("unexpected function code {} in reply", other)), 5};
  } else if (shape == AnyBytes || (shape == ForeignFunction && other_slave)) {
    reply.assign(in.bytes.begin(), in.bytes.end());
  } else if (shape == AnyBytesValidCrc) {
    // Any bytes, ended by a valid CRC where the reader looks for one.
    ReplyReader probe(request);
    for (std::size_t at = 0; probe.missing() > 2 && at < in.bytes.size();) {
      const auto piece = in.bytes.subspan(at, std::min(probe.missing() - 2, in.bytes.size() - at));
      probe.feed(piece);
      reply.insert(reply.end(), piece.begin(), piece.end());
      at += piece.size();
    }
    if (probe.missing() == 2) {
      const uint16_t crc = reference_crc16(reply);
      reply.push_back(static_cast<uint8_t>(crc));
      reply.push_back(static_cast<uint8_t>(crc >> 8));
    }
  } else {
    // A reply of a known shape and what it encodes.
    Bytes body{slave, fn};
    if (shape == Exception) {
      body[1] = fn | 0x80;
      body.push_back(in.byte());
      expected.outcome = Reply{ExceptionReply{body[2]}};
    } else if (read) {
      // Any even byte count is passed through: the reader does not hold a reply to the count
      // asked for. An odd one is refused.
      const std::size_t n = in.byte() % 128;
      const bool odd = shape == Malformed;
      body.push_back(static_cast<uint8_t>(2 * n + odd));
      Words words;
      for (std::size_t i = 0; i < n; ++i) {
        words.words.push_back(in.word());
        put_u16(body, words.words.back());
      }
      if (odd) body.push_back(in.byte());
      expected.outcome = odd ? std::variant<Reply, ClientError>(protocol(fmt::format("odd byte count {} in reply", 2 * n + 1)))
                             : Reply{std::move(words)};
    } else if (shape == Malformed) {
      // An echo that differs from the request in its address or in what follows it.
      const uint16_t wrong = static_cast<uint16_t>(in.word() | 1);
      const bool in_address = in.byte() & 1;
      const uint16_t address = in_address ? static_cast<uint16_t>(request.address ^ wrong) : request.address;
      const uint16_t second = in_address ? echoed : static_cast<uint16_t>(echoed ^ wrong);
      put_u16(body, address);
      put_u16(body, second);
      expected.outcome = protocol(fmt::format("reply echoes address {} {} {}", address,
                                              function == Function::WriteSingleRegister ? "value" : "count", second));
    } else {
      put_u16(body, request.address);
      put_u16(body, echoed);
    }
    // The CRC and the slave are checked before the content.
    const uint16_t valid = reference_crc16(body);
    const uint16_t crc = damaged_crc ? static_cast<uint16_t>(valid ^ (1 + in.byte())) : valid;
    reply = body;
    reply.push_back(static_cast<uint8_t>(crc));
    reply.push_back(static_cast<uint8_t>(crc >> 8));
    expected.taken = reply.size();
    if (damaged_crc)
      expected.outcome = protocol(fmt::format("invalid CRC: received 0x{:04X}, computed 0x{:04X}", crc, valid));
    else if (other_slave)
      expected = {protocol(fmt::format("reply from slave {}, expected slave {}", slave, request.slave)),
                  expected.taken, true};
    if (shape == Cut) {
      const std::size_t keep = in.byte() % reply.size();
      reply.resize(keep);
      expected = {protocol(fmt::format("incomplete reply of {} bytes", keep)), keep, false};
    } else {
      for (std::size_t k = in.byte() % 4; k > 0; --k) reply.push_back(in.byte());  // never read
    }
  }

  const Expected whole = read_reply(request, reply, reply.size() + 1);
  if (shape == AnyBytes || shape == AnyBytesValidCrc || (shape == ForeignFunction && other_slave)) {
    // Only the bounds and the cut invariance are checked, and that a valid CRC passes.
    const auto* error = std::get_if<ClientError>(&whole.outcome);
    if (shape == AnyBytesValidCrc && error && error->text.starts_with("invalid CRC")) std::abort();
    if (whole.another && (reply.empty() || reply[0] == request.slave)) std::abort();
  } else if (!same(whole.outcome, expected.outcome) || whole.taken != expected.taken ||
             whole.another != expected.another) {
    std::abort();
  }
  // However the reply is cut. Only a reply refused for its function code can be taken
  // shorter in smaller reads (from its first two bytes).
  const Expected cut = read_reply(request, reply, read_size);
  if (!same(cut.outcome, whole.outcome) || cut.another != whole.another) std::abort();
  const auto* error = std::get_if<ClientError>(&whole.outcome);
  const bool foreign = error && error->text.starts_with("unexpected function code");
  if (foreign ? cut.taken < 2 || cut.taken > whole.taken : cut.taken != whole.taken) std::abort();
  return 0;
}
