// Streaming frame parser: chunk invariance, resynchronisation, limits, log records, copies,
// with a stand-in payload decoder.
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proto/msg_parser.hpp"
#include "support/log_capture.hpp"
#include "utils/crc.hpp"

namespace dvr::proto {
namespace {

using Bytes = std::vector<uint8_t>;
using log::Level;
using testing::LogLine;

// Frames are laid out here by hand; their checksums come from the CRC functions, which are
// checked against published values in crc_test.cpp.
Bytes kit_frame(uint8_t source, uint8_t destination, const Bytes& payload) {
  // The length field holds the payload size alone, low byte first, so 300 bytes give 2C 01. Source
  // stands before destination, and one fixed byte closes the 11-byte header.
  Bytes f{'H', 'T', 'V', 'W', 0x02, 0x0C, static_cast<uint8_t>(payload.size() & 0xFF),
          static_cast<uint8_t>(payload.size() >> 8), source, destination, 0x00};
  // The checksum is taken after the payload is in place because it covers header and payload
  // together. It goes out low byte first, which brings a frame to payload size plus 13 bytes.
  f.insert(f.end(), payload.begin(), payload.end());
  const uint16_t crc = utils::crc16_modbus(f);
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

// The hand layout puts destination before source and the length high byte first, the reverse of
// kit_frame in both respects. Calling hand_frame(3, 2, {42}) therefore describes a message from 2
// to 3, which the tests expect as {2, 3, {42}}.
Bytes hand_frame(uint8_t destination, uint8_t source, const Bytes& payload) {
  Bytes f{'H', 't', 'W', 'K', destination, source, static_cast<uint8_t>(payload.size() >> 8),
          static_cast<uint8_t>(payload.size() & 0xFF)};
  f.insert(f.end(), payload.begin(), payload.end());
  while (f.size() % 4) f.push_back(0);
  // The padding must be in place before this line, since the checksum runs over whole 4-byte words
  // and includes the pad. The length field does not count the pad: payload {42} gives 9 bytes,
  // padded to 12, then 16 with the checksum, while the length stays 1.
  const uint32_t crc = utils::crc32_words(f);
  // Shifts of 24, 16, 8 and 0 store the checksum high byte first, unlike the kit frame's.
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(crc >> s));
  return f;
}

// Joins the parts in order, so a test can lay noise, damaged frames and good frames end to end as
// one stream.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// The defaulted comparison lets whole vectors of messages be compared, so a wrong module number or
// payload byte fails a test just as a missing frame does.
struct FakeMessage {
  uint8_t source;
  uint8_t destination;
  Bytes payload;
  bool operator==(const FakeMessage&) const = default;
};

// Holds the finished error text. LogRecordsOfFaults expects that text behind "Failed to parse
// message, error: ".
struct FakeError {
  std::string text;
};

}  // namespace
}  // namespace dvr::proto

// A specialisation of fmt::formatter cannot be declared inside dvr::proto, so the namespaces are
// closed around it and opened again. It has to come before the first use that formats a FakeError.
template <>
struct fmt::formatter<dvr::proto::FakeError> : fmt::formatter<std::string_view> {
  // Hands the text to the string_view formatter, so the error appears in a log line without quotes
  // or decoration.
  auto format(const dvr::proto::FakeError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};

namespace dvr::proto {
namespace {

// Stands in for the hand and kit decoders: refuses a frame whose source is its destination,
// as the kit decoder does for 2 -> 2.
struct FakeDecoder {
  using Message = FakeMessage;
  // Returning an error is how a decoder refuses a frame whose checksum was right. The payload
  // bytes are copied into the message, so the result does not depend on the parser's buffer, which
  // changes with the next chunk.
  std::expected<FakeMessage, FakeError> decode(const Frame& f) const {
    if (f.source == f.destination)
      return std::unexpected(FakeError{fmt::format("InvalidModule({}, {}, {})", msg_type_name(f.parser_type), f.source, f.destination)});
    return FakeMessage{f.source, f.destination, Bytes(f.payload.begin(), f.payload.end())};
  }
};

using TestParser = BasicMessageParser<FakeDecoder>;

// The sink the message parser would build, without the channel: collects accepted frames.
struct Collector {
  std::vector<FakeMessage> frames;
  // The return value tells the frame parser whether the frame was accepted. A refused frame is not
  // collected, so it must be left out of the expected lists.
  bool operator()(const Frame& f) {
    auto r = FakeDecoder{}.decode(f);
    if (!r) return false;
    frames.push_back(*r);
    return true;
  }
};

// Empties the receiver without waiting. Any error ends the loop, whether the channel is empty or
// closed, so the result holds what was readable up to then. Each entry pairs the device id with
// the message, and the id is checked on the way.
std::vector<FakeMessage> drain(TestParser::Receiver& rx, const std::string& device_id = "dev") {
  std::vector<FakeMessage> out;
  for (;;) {
    auto r = rx.try_recv();
    if (!r) break;
    EXPECT_EQ((*r)->first, device_id);
    out.push_back((*r)->second);
  }
  return out;
}

// Every split of the stream into up to three chunks yields the frames of a single feed.
void expect_chunk_invariance(MsgType type, const Bytes& stream, const std::vector<FakeMessage>& expected) {
  {
    testing::LogCapture capture;  // the single feed runs with every record formatted
    FrameParser p(type);
    Collector c;
    p.receive_data(stream, c);
    ASSERT_EQ(c.frames, expected);
  }
  // The loops below run the parser about n squared over two times, 4656 times for the 95-byte kit
  // stream, so log records are switched off first. The level is not put back here.
  log::set_max_level(log::LevelFilter::Off);
  const std::size_t n = stream.size();
  // i and j are the two cut points, with i <= j, giving the pieces [0, i), [i, j) and [j, n).
  // Equal cuts or cuts at the ends leave empty pieces. Those are skipped, because an empty chunk
  // is an error of its own and not a way to split the stream. Each split needs a fresh parser, or
  // bytes buffered by the last one would leak in.
  for (std::size_t i = 0; i <= n; ++i) {
    for (std::size_t j = i; j <= n; ++j) {
      FrameParser p(type);
      Collector c;
      for (auto [from, to] : {std::pair{std::size_t{0}, i}, std::pair{i, j}, std::pair{j, n}})
        if (to > from) p.receive_data(std::span(stream).subspan(from, to - from), c);
      if (c.frames != expected) {
        // Stops at the first bad split, since one fault in the parser would otherwise fail
        // thousands of splits and bury the useful one.
        ADD_FAILURE() << "chunks split at " << i << " and " << j << " gave " << c.frames.size() << " frames";
        return;
      }
    }
  }
  // One byte per call.
  FrameParser p(type);
  Collector c;
  // With single bytes the parser has to resume at each possible position, including inside the
  // prefix, the length field and the checksum, which three pieces cannot do in one run.
  for (uint8_t b : stream) p.receive_data(std::span(&b, 1), c);
  EXPECT_EQ(c.frames, expected);
}

// The stream mixes false starts, a damaged frame and a refused one between good frames. Only three
// frames may come out: f1, f2 with its inner header left as payload, and the empty f3. A parser
// that searched for prefixes inside a valid frame would wait for 65535 bytes at f2 and lose f3.
TEST(FrameParserTest, KitStreamFramesIndependentOfChunking) {
  const Bytes f1 = kit_frame(3, 1, {1, 2, 3});
  Bytes bad = kit_frame(3, 1, {9});
  bad.back() ^= 0xFF;
  // A prefix and a header announcing 0xFFFF bytes inside the payload of a good frame.
  const Bytes f2 = kit_frame(2, 1, cat({text("HTVW"), {0x02, 0x0C, 0xFF, 0xFF, 0x01}}));
  const Bytes f3 = kit_frame(1, 2, {});
  const Bytes stream = cat({{0x00, 'H', 0x11, 'T', 'V'},
                            f1,
                            text("HTV"),  // a partial prefix, then a rejected frame
                            bad,
                            text("HT"),
                            kit_frame(2, 2, {7}),  // refused by the decoder
                            f2,
                            {0x01, 0x02},
                            f3,
                            text("HTVW")});  // an unfinished prefix at the end
  expect_chunk_invariance(MsgType::Ulo, stream,
                          {{3, 1, {1, 2, 3}}, {2, 1, Bytes(f2.begin() + 11, f2.end() - 2)}, {1, 2, {}}});
}

TEST(FrameParserTest, HandStreamFramesIndependentOfChunking) {
  // Index 9 is the second payload byte, behind the 8-byte header. Changing it after the frame is
  // built leaves the length intact, so the frame is cut correctly and fails on its checksum alone.
  Bytes bad = hand_frame(3, 2, {5, 5, 5, 5, 5});
  bad[9] ^= 0x01;
  // These 8 payload bytes look like a complete hand header announcing 65535 bytes. They must come
  // out as plain payload because the frame around them is valid.
  const Bytes magic_inside = cat({text("HtWK"), {0x03, 0x02, 0xFF, 0xFF}});
  const Bytes stream = cat({text("Ht"),
                            hand_frame(3, 2, {42}),
                            bad,
                            text("HtW"),
                            hand_frame(3, 2, magic_inside),
                            hand_frame(1, 1, {}),  // refused by the decoder
                            {0xEE},
                            hand_frame(3, 1, {}),
                            text("Ht")});
  expect_chunk_invariance(MsgType::Zorel, stream, {{2, 3, {42}}, {2, 3, magic_inside}, {1, 3, {}}});
}

// One fault scenario: the chunks are fed in order to a fresh parser, then the log, the number of
// published messages and the number of bytes still held are compared. The last field tells
// "dropped" from "still waiting for more".
struct LogCase {
  const char* name;
  MsgType type;
  std::vector<Bytes> chunks;
  std::vector<LogLine> records;  // error, warning, info and debug records, in order
  std::size_t published;
  std::size_t buffered_after;
};

// Builds the text of a dumped buffer of n equal bytes, for example "[11, 11]" for two items and
// "[]" for none.
std::string repeat_list(const char* item, std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ", " : "") + std::string(item);
  return s + "]";
}

TEST(FrameParserTest, LogRecordsOfFaults) {
  const std::string_view T = kMsgParserTarget;
  const Bytes k = kit_frame(1, 3, {});  // 48 54 56 57 02 0c 00 00 01 03 00 da 94
  Bytes k_bad_crc = k;
  // Bytes 11 and 12 are the checksum of a frame with an empty payload. Zeroing them makes the log
  // show 0000 as the stored value beside 94DA, the value worked out from the first 11 bytes.
  k_bad_crc[11] = k_bad_crc[12] = 0;
  const Bytes h_plain_crc{0x48, 0x74, 0x57, 0x4B, 0x03, 0x02, 0x00, 0x01, 0x2A, 0x00, 0x00, 0x00, 0x30, 0x00, 0x6F, 0x86};
  const Bytes calverin{0x48, 0x54, 0x56, 0x57, 0x02, 0x02, 0x01, 0x01, 0x00, 0x03, 0x01, 0x00, 0x05, 0x66, 0x51};
  const Bytes paxlum{0x48, 0x54, 0x56, 0x57, 0x01, 0x01, 0x01, 0x00, 0x05, 0xCE, 0x21};
  const Bytes tessarn{0x48, 0x54, 0x56, 0x57, 0x00, 0x00, 0x00, 0x08, 0x9D, 0xFD, 0xA0, 0xD2};
  const std::string failed = "Failed to parse message, error: ";

  // The number format differs within the records: buffer dumps are two-digit hex, while
  // header_prefix and unexpected_data are decimal, so 48 54 56 57 appears as 72, 84, 86, 87.
  // FakeDecoder cannot produce UnknownProtoType, so in those cases the parser itself turns the
  // frame down after framing it. A partial prefix fed in one chunk and finished in the next must
  // still give one message.
  const std::vector<LogCase> cases = {
      {"empty chunk", MsgType::Ulo, {{}}, {{Level::Error, std::string(T), "Data should not be empty"}}, 0, 0},
      {"40 bytes without the prefix",
       MsgType::Ulo,
       {Bytes(40, 0x11)},
       {{Level::Warn, std::string(T), "Proto header is mismatch, drop the message, buffer: " + repeat_list("11", 40)},
        {Level::Warn, std::string(T), "header_prefix: [72, 84, 86, 87, 2, 12]"}},
       0,
       0},
      {"8 noise bytes wait", MsgType::Ulo, {Bytes(8, 0x11)}, {}, 0, 8},
      {"noise before a frame",
       MsgType::Ulo,
       {cat({{1, 2, 3, 4, 5}, k})},
       {{Level::Warn, std::string(T), "Found header at index: 5, unexpected_data: [1, 2, 3, 4, 5]"}},
       1,
       0},
      {"bad CRC16, then a good frame",
       MsgType::Ulo,
       {cat({k_bad_crc, k})},
       {{Level::Error, std::string(T),
         "CRC16 verification failed, expected: 0000, calculated: 94DA, expected_length: 13, buffer: "
         "[48, 54, 56, 57, 02, 0c, 00, 00, 01, 03, 00, 00, 00]"},
        {Level::Error, std::string(T), "CRC verification failed"}},
       1,
       0},
      {"hand CRC over plain byte order",
       MsgType::Zorel,
       {h_plain_crc},
       {{Level::Error, std::string(T), "CRC32 verification failed, expected: 30006F86, calculated: 2B43A7DF"},
        {Level::Error, std::string(T), "CRC verification failed"}},
       0,
       0},
      {"12-byte header type", MsgType::Calverin, {calverin}, {{Level::Error, std::string(T), failed + "UnknownProtoType(Calverin)"}}, 0, 0},
      {"version-1 type", MsgType::PaxLum, {paxlum}, {{Level::Error, std::string(T), failed + "UnknownProtoType(PaxLum)"}}, 0, 0},
      {"header-less Tessarn", MsgType::Tessarn, {tessarn}, {{Level::Error, std::string(T), failed + "UnknownProtoType(Tessarn)"}}, 0, 0},
      {"decoder refusal", MsgType::Ulo, {kit_frame(2, 2, {})}, {{Level::Error, std::string(T), failed + "InvalidModule(Ulo, 2, 2)"}}, 0, 0},
      {"kit frame at a Nuvrel parser is noise",
       MsgType::Nuvrel,
       {k},
       {{Level::Warn, std::string(T), "Proto header is mismatch, drop the message, buffer: [48, 54, 56, 57, 02, 0c, 00, 00, 01, 03, 00, da, 94]"},
        {Level::Warn, std::string(T), "header_prefix: [72, 84, 86, 87, 2, 11]"}},
       0,
       0},
      // Header split across reads after noise: waited for, not discarded.
      {"noise and 7 header bytes, then the rest",
       MsgType::Ulo,
       {cat({{1, 2, 3, 4, 5}, Bytes(k.begin(), k.begin() + 7)}), Bytes(k.begin() + 7, k.end())},
       {{Level::Warn, std::string(T), "Found header at index: 5, unexpected_data: [1, 2, 3, 4, 5]"}},
       1,
       0},
      // A partial prefix at the end of dropped noise is kept.
      {"noise ending in a partial prefix",
       MsgType::Ulo,
       {cat({Bytes(20, 0x11), Bytes(k.begin(), k.begin() + 3)}), Bytes(k.begin() + 3, k.end())},
       {{Level::Warn, std::string(T), "Proto header is mismatch, drop the message, buffer: " + repeat_list("11", 20)},
        {Level::Warn, std::string(T), "header_prefix: [72, 84, 86, 87, 2, 12]"}},
       1,
       0},
      // ... and so is one behind a rejected frame.
      {"rejected frame followed by a partial prefix",
       MsgType::Ulo,
       {cat({k_bad_crc, Bytes(k.begin(), k.begin() + 5)}), Bytes(k.begin() + 5, k.end())},
       {{Level::Error, std::string(T),
         "CRC16 verification failed, expected: 0000, calculated: 94DA, expected_length: 13, buffer: "
         "[48, 54, 56, 57, 02, 0c, 00, 00, 01, 03, 00, 00, 00]"},
        {Level::Error, std::string(T), "CRC verification failed"}},
       1,
       0},
      // Tessarn: prefix and incomplete length field must not be read past.
      {"Tessarn prefix without its length", MsgType::Tessarn, {Bytes(tessarn.begin(), tessarn.begin() + 7)}, {}, 0, 7},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture capture;
    DVR_REQUIRE_LOG_CAPTURE(capture);
    TestParser parser("dev", c.type);
    auto rx = parser.subscribe();
    // Building the parser logs its configuration at debug level. Clearing here keeps that line out
    // of the comparison, and the receiver must already exist because it only gets messages sent
    // after it subscribed.
    capture.clear();
    for (const auto& chunk : c.chunks) parser.receive_data(chunk);
    // Asking for debug and above leaves out the trace records, which depend on how the input is
    // cut. The bytewise test below covers those.
    EXPECT_EQ(capture.lines(T, Level::Debug), c.records);
    EXPECT_EQ(drain(rx).size(), c.published);
    EXPECT_EQ(parser.frames().buffered().size(), c.buffered_after);
  }
}

// Pins the parser's progress byte by byte for a 13-byte frame. Up to 11 bytes only the buffer
// length is reported; with the 12th the expected length appears, 11 header bytes plus 0 payload
// plus 2 checksum bytes; the 13th completes the frame and gives the last two records.
TEST(FrameParserTest, TraceRecordsOfAFrameFedBytewise) {
  testing::LogCapture capture;
  DVR_REQUIRE_LOG_CAPTURE(capture);
  const std::string T(kMsgParserTarget);
  TestParser parser("dev", MsgType::Ulo);
  auto rx = parser.subscribe();
  const Bytes k = kit_frame(1, 3, {});
  std::vector<LogLine> expected;
  for (std::size_t n = 1; n <= 11; ++n) expected.push_back({Level::Trace, T, fmt::format("Buffer length: {}", n)});
  expected.push_back({Level::Trace, T, "Expected length: 13, buffer length: 12"});
  expected.push_back({Level::Trace, T, "CRC verification passed, buffer: [48, 54, 56, 57, 02, 0c, 00, 00, 01, 03, 00, da, 94]"});
  expected.push_back({Level::Trace, T, "Source module: 1, Destination module: 3, payload: []"});
  capture.clear();
  for (std::size_t i = 0; i < k.size(); ++i) {
    parser.receive_data(std::span(&k[i], 1));
    // Draining after each byte proves that the message is published by the very call that
    // completes the frame, not earlier and not on a later call.
    EXPECT_EQ(drain(rx).size(), i + 1 == k.size() ? 1u : 0u) << "after byte " << i + 1;
  }
  EXPECT_EQ(capture.lines(T), expected);
}

TEST(FrameParserTest, ConstructionAndHandRecords) {
  testing::LogCapture capture;
  DVR_REQUIRE_LOG_CAPTURE(capture);
  const std::string T(kMsgParserTarget);
  TestParser kit("dev", MsgType::Ulo);
  TestParser other("dev", MsgType::Calverin);
  TestParser hand("dev", MsgType::Zorel);
  // The second field of a header prefix is not the same length for all types: Calverin's has 7
  // bytes, Ulo's 6 and Zorel's 4. A Zorel prefix carries no version byte, and its version is
  // logged as 0.
  EXPECT_EQ(capture.lines(T),
            (std::vector<LogLine>{
                {Level::Debug, T, "ParserType: Ulo, Project ID: 0xc, Header version: 2, header_prefix: [48, 54, 56, 57, 2, c]"},
                {Level::Debug, T, "ParserType: Calverin, Project ID: 0x2, Header version: 2, header_prefix: [48, 54, 56, 57, 2, 2, 1]"},
                {Level::Debug, T, "ParserType: Zorel, Project ID: 0xa, Header version: 0, header_prefix: [48, 74, 57, 4b]"},
            }));
  auto rx = hand.subscribe();
  capture.clear();
  hand.receive_data(hand_frame(3, 2, {42}));
  EXPECT_EQ(drain(rx), (std::vector<FakeMessage>{{2, 3, {42}}}));
  const auto lines = capture.lines(T);
  ASSERT_EQ(lines.size(), 2u);
  // The dump includes the three pad bytes and the checksum, 16 bytes in all, while the payload in
  // the next record is cut to the announced single byte and printed in decimal.
  EXPECT_EQ(lines[0].message, "CRC verification passed, buffer: [48, 74, 57, 4b, 03, 02, 00, 01, 2a, 00, 00, 00, 2b, 43, a7, df]");
  EXPECT_EQ(lines[1].message, "Source module: 2, Destination module: 3, payload: [42], payload_len=1");

  // The 12-byte header's module bytes sit one further on.
  capture.clear();
  other.receive_data(Bytes{0x48, 0x54, 0x56, 0x57, 0x02, 0x02, 0x01, 0x01, 0x00, 0x03, 0x01, 0x00, 0x05, 0x66, 0x51});
  const auto other_lines = capture.lines(T, Level::Trace);
  ASSERT_GE(other_lines.size(), 2u);
  // Counted from the end, so that records from earlier in the parse do not shift the index. The
  // frame is still refused as an unknown type, but its modules are logged before that and show
  // whether the longer header was read correctly.
  EXPECT_EQ(other_lines[other_lines.size() - 2].message, "Source module: 3, Destination module: 1, payload: [5]");
}

TEST(FrameParserTest, BufferLimits) {
  testing::LogCapture capture;
  const std::string T(kMsgParserTarget);
  const Bytes k = kit_frame(1, 3, {});

  {
    SCOPED_TRACE("a full buffer in one chunk is parsed");
    TestParser parser("dev", MsgType::Ulo);
    auto rx = parser.subscribe();
    // Noise plus the 13-byte frame add up to exactly BUFFER_MAX_SIZE, the largest input that fits
    // without slicing. The good frame sits at the very end, so losing even the last byte would
    // fail the test.
    Bytes chunk(BUFFER_MAX_SIZE - k.size(), 0x11);
    chunk.insert(chunk.end(), k.begin(), k.end());
    parser.receive_data(chunk);
    EXPECT_EQ(drain(rx).size(), 1u);
  }
  {
    SCOPED_TRACE("a chunk beyond the room left goes in slices: nothing is dropped");
    TestParser parser("dev", MsgType::Ulo);
    auto rx = parser.subscribe();
    // The header announces 0xFFFF payload bytes, so the frame needs 11 + 65535 + 2 = 65548 bytes.
    // Filling up to 65000 leaves it 548 bytes short and the buffer well occupied.
    Bytes part{'H', 'T', 'V', 'W', 0x02, 0x0C, 0xFF, 0xFF, 0x01, 0x03, 0x00};
    part.resize(65000, 0x22);
    parser.receive_data(part);
    EXPECT_EQ(parser.frames().expected_len(), 65548u);
    capture.clear();
    // 65000 + 16921 bytes would overflow by one: the announced frame completes (and fails its
    // checksum), and the good frame behind it is found.
    parser.receive_data(cat({Bytes(16921 - k.size(), 0x33), k}));
    if (testing::LogCapture::available()) {
      for (const auto& line : capture.lines(T, Level::Error))
        EXPECT_FALSE(line.message.starts_with("Buffer is out of space")) << line.message;
    }
    // Skipped checks above concern only the log; the message and the empty buffer are checked even
    // where capture is not available.
    EXPECT_EQ(drain(rx), (std::vector<FakeMessage>{{1, 3, {}}}));
    EXPECT_TRUE(parser.frames().buffered().empty());
  }
  {
    SCOPED_TRACE("a long announced frame holds back the frames behind it");
    TestParser parser("dev", MsgType::Ulo);
    auto rx = parser.subscribe();
    // The good frame is placed directly behind this header, so it lies inside the 60013 bytes the
    // header claims. It stays unpublished until the claim is complete and disproved, which means a
    // rejected frame must be searched again from within and not thrown away whole.
    const Bytes fake_header{'H', 'T', 'V', 'W', 0x02, 0x0C, 0x60, 0xEA, 0x01, 0x03, 0x00};  // 60000 bytes
    parser.receive_data(cat({fake_header, k}));
    EXPECT_EQ(parser.frames().expected_len(), 60013u);
    EXPECT_TRUE(drain(rx).empty());
    // Brings the buffer to 60012 bytes, one short of the announced length, so that the next single
    // byte decides the outcome.
    parser.receive_data(Bytes(60013 - fake_header.size() - k.size() - 1, 0x00));
    EXPECT_TRUE(drain(rx).empty());
    parser.receive_data(Bytes{0x00});  // completes the announced frame; its CRC fails
    EXPECT_EQ(drain(rx), (std::vector<FakeMessage>{{1, 3, {}}}));
  }
}

// However a stream longer than the buffer is cut (one call, reads of 40 KiB as a TCP link
// makes them, 1 KiB as a serial port does), every frame in it is found, also behind a header
// that announces the longest frame and is false.
TEST(FrameParserTest, StreamsLongerThanTheBufferLoseNoFrame) {
  // A checksum error prints the buffer, here more than 65000 bytes as text, so records are
  // switched off for these runs.
  log::set_max_level(log::LevelFilter::Off);
  const Bytes false_header{'H', 'T', 'V', 'W', 0x02, 0x0C, 0xFF, 0xFF, 0x01, 0x03, 0x00};
  std::vector<FakeMessage> expected;
  Bytes frames;
  std::size_t false_header_at = 0;  // where a false header goes: between two frames, mid-read
  // Adds a frame to the stream and its message to the expected list together, so the two cannot
  // drift apart. The source alternates between 3 and 2 by position, which also makes a lost or
  // swapped neighbour visible.
  auto add = [&](const Bytes& payload) {
    const uint8_t source = static_cast<uint8_t>(expected.size() % 2 == 0 ? 3 : 2);
    expected.push_back({source, 1, payload});
    const Bytes f = kit_frame(source, 1, payload);
    frames.insert(frames.end(), f.begin(), f.end());
  };
  for (std::size_t i = 0; i < 6000; ++i) {
    // The counter is stored in two bytes, so the 6000 small payloads all differ and the comparison
    // checks order as well as number. Each small frame takes 15 bytes.
    add({static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i >> 8)});
    if (i == 2000) false_header_at = frames.size();
    if (i == 4000) add(Bytes(60000, static_cast<uint8_t>(0x5A)));  // one frame near the longest
  }
  // Guards the premise of the test: 6000 small frames and one of 60013 bytes make 150013 bytes, so
  // no run can pass by simply holding the entire stream in the buffer.
  ASSERT_GT(frames.size(), BUFFER_MAX_SIZE + 40960);

  struct Case {
    const char* name;
    Bytes stream;
    std::size_t read;  // 0: the whole stream in one call
  };
  const Bytes recording = cat({{0x01, 0x02, 0x03}, frames});
  // The false header goes in after 2001 small frames, at byte 30015, and claims 65548 bytes. Its
  // claim ends in the middle of the 60013-byte frame, so the parser must go back and find both the
  // small frames and the long one.
  const Bytes behind_false_header = cat({Bytes(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(false_header_at)),
                                         false_header, Bytes(frames.begin() + static_cast<std::ptrdiff_t>(false_header_at), frames.end())});
  for (const Case& c : {Case{"recording in one call", recording, 0}, Case{"recording in 40 KiB reads", recording, 40960},
                        Case{"false header, one call", behind_false_header, 0},
                        Case{"false header, 40 KiB reads", behind_false_header, 40960},
                        Case{"false header, 1 KiB reads", behind_false_header, 1024},
                        Case{"false header, 40000 + 7 byte reads", behind_false_header, 40007}}) {
    SCOPED_TRACE(c.name);
    TestParser parser("dev", MsgType::Ulo);
    auto rx = parser.subscribe();
    const std::size_t read = c.read ? c.read : c.stream.size();
    for (std::size_t at = 0; at < c.stream.size(); at += read) {
      // The last piece is shortened to what is left, since subspan must not reach past the end of
      // the stream.
      parser.receive_data(std::span(c.stream).subspan(at, std::min(read, c.stream.size() - at)));
      ASSERT_LE(parser.frames().buffered().size(), BUFFER_MAX_SIZE);
    }
    // Messages are drained only after the entire stream is fed, so the channel has to hold all
    // 6001 of them. With a smaller capacity the oldest would be lost and this test would fail
    // without a parser fault.
    const auto got = drain(rx);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(parser.frames().buffered().empty());
  }
}

TEST(FrameParserTest, FramesOfOneChunkInOrder) {
  log::set_max_level(log::LevelFilter::Off);
  TestParser parser("dev", MsgType::Ulo);
  auto rx = parser.subscribe();
  Bytes stream;
  constexpr std::size_t kFrames = 5000;  // 65000 bytes: one call, no recursion
  for (std::size_t i = 0; i < kFrames; ++i) {
    // Each frame takes 15 bytes, so the 5000 frames come to 75000 bytes and still fit in the
    // buffer together with the 6 bytes added below.
    const Bytes f = kit_frame(3, 1, {static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i >> 8)});
    stream.insert(stream.end(), f.begin(), f.end());
  }
  const Bytes next = kit_frame(2, 1, {7});
  // Six bytes are exactly the kit prefix without any of the length field. The parser has to keep
  // them after working through 5000 frames, and the remaining 8 bytes then complete the message.
  stream.insert(stream.end(), next.begin(), next.begin() + 6);  // and half of another
  parser.receive_data(stream);
  const auto got = drain(rx);
  ASSERT_EQ(got.size(), kFrames);
  for (std::size_t i = 0; i < kFrames; ++i)
    ASSERT_EQ(got[i].payload, (Bytes{static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i >> 8)})) << i;
  EXPECT_EQ(parser.frames().buffered().size(), 6u);
  parser.receive_data(std::span(next).subspan(6));
  EXPECT_EQ(drain(rx), (std::vector<FakeMessage>{{2, 1, {7}}}));
}

TEST(MessageParserTest, CopiesShareTheChannelNotTheBuffer) {
  log::set_max_level(log::LevelFilter::Off);
  TestParser parser("kit-7", MsgType::Ulo);
  // The count is already 1 before anyone subscribes, because the parser keeps a receiver of its
  // own.
  EXPECT_EQ(parser.sender().receiver_count(), 1u);  // the held receiver
  auto rx = parser.subscribe();
  const Bytes k = kit_frame(3, 1, {1, 2});
  // Nine of the 15 bytes: the header breaks off after the source module, so the copy made next
  // starts with an unfinished frame in its buffer.
  parser.receive_data(std::span(k).first(9));

  TestParser copy = parser;
  EXPECT_EQ(copy.device_id(), "kit-7");
  // The copy completes the frame from its own 9 copied bytes, and the receiver taken from the
  // original gets the message. That shows a shared channel and separate buffers at once.
  copy.receive_data(std::span(k).subspan(9));
  EXPECT_EQ(drain(rx, "kit-7"), (std::vector<FakeMessage>{{3, 1, {1, 2}}}));
  EXPECT_EQ(parser.frames().buffered().size(), 9u);  // the original keeps its half frame

  auto late = copy.subscribe();  // a subscription through the copy sees the original's sends
  parser.receive_data(std::span(k).subspan(9));
  EXPECT_EQ(drain(rx, "kit-7").size(), 1u);
  // The late receiver gets one message and not two: what was sent before it subscribed is not
  // delivered to it.
  EXPECT_EQ(drain(late, "kit-7").size(), 1u);
}

TEST(MessageParserTest, ChannelEndsWhenEveryParserCopyIsGone) {
  log::set_max_level(log::LevelFilter::Off);
  // Held in optionals so that the test can destroy the parser and its copy one at a time and look
  // at the channel in between.
  std::optional<TestParser> parser(std::in_place, "dev", MsgType::Zorel);
  auto rx = parser->subscribe();
  std::optional<TestParser> copy(*parser);
  parser->receive_data(hand_frame(3, 2, {1}));
  parser.reset();
  // A message already sent stays readable after the parser that sent it is gone.
  EXPECT_EQ((*rx.try_recv())->second, (FakeMessage{2, 3, {1}}));
  EXPECT_EQ(rx.try_recv().error().kind, utils::RecvError::Kind::Empty);  // the copy still sends
  copy.reset();
  // The channel closes only when the last sender is destroyed. The parsers' own receivers do not
  // keep it open, and the outside receiver learns of the end by Closed instead of Empty.
  EXPECT_EQ(rx.try_recv().error().kind, utils::RecvError::Kind::Closed);
}

}  // namespace
}  // namespace dvr::proto
