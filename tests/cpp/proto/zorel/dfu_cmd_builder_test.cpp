// DFU command frames: request bytes, answer checks and the image CRC, all worked out by hand.
#include "proto/zorel/dfu_cmd_builder.hpp"

#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dfu_reads.hpp"
#include "utils/error.hpp"

namespace dvr::proto::zorel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(DfuFrames, RequestsMatchHandWorkedBytes) {
  // Checksums: A5+01+01+F0 = 0x197; A5+01+02+F4+03 = 0x19F;
  // A5+01+05+F3+12+34+56+78 = 0x2B2; A5+02+06+F2+01+02+03+AA+BB = 0x30A.
  EXPECT_EQ(build_device_info_frame(1), (Bytes{0xA5, 0x01, 0x01, 0xF0, 0x97}));
  EXPECT_EQ(build_exit_upgrade_frame(1, 3), (Bytes{0xA5, 0x01, 0x02, 0xF4, 0x03, 0x9F}));
  EXPECT_EQ(build_transfer_done_frame(1, 0x12345678), (Bytes{0xA5, 0x01, 0x05, 0xF3, 0x12, 0x34, 0x56, 0x78, 0xB2}));
  const Bytes chunk{0xAA, 0xBB};
  EXPECT_EQ(build_transfer_data_frame(2, 0x010203, chunk),
            (Bytes{0xA5, 0x02, 0x06, 0xF2, 0x01, 0x02, 0x03, 0xAA, 0xBB, 0x0A}));
}

TEST(DfuFrames, StartUpgradeCarriesLow24BitsOfSizeThenKey) {
  const auto key = dfu_start_key();
  // Size 0x01000096 keeps its low 24 bits 00 00 96; the sum before the key is
  // A5+01+07+F1+00+00+96 = 0x234.
  const Bytes frame = build_start_upgrade_frame(1, 0x01000096);
  const unsigned sum = 0x234 + key[0] + key[1] + key[2];
  EXPECT_EQ(frame, (Bytes{0xA5, 0x01, 0x07, 0xF1, 0x00, 0x00, 0x96, key[0], key[1], key[2],
                          static_cast<uint8_t>(sum & 0xFF)}));
}

TEST(DfuFrames, TransferDataOfSixtyBytesHasLen64) {
  const Bytes chunk(60, 0x11);
  const Bytes frame = build_transfer_data_frame(1, 60, chunk);
  ASSERT_EQ(frame.size(), 68u);
  EXPECT_EQ(frame[2], 64);
  EXPECT_EQ((Bytes{frame[4], frame[5], frame[6]}), (Bytes{0x00, 0x00, 0x3C}));
}

TEST(DfuFrames, DataLongerThan63BytesIsABrokenInvariant) {
  const Bytes max(63, 0);
  EXPECT_EQ(build_dfu_frame(DfuCommand::TransferData, max, 1).size(), 68u);
  const Bytes over(64, 0);
  try {
    build_dfu_frame(DfuCommand::TransferData, over, 1);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "DATA length exceeds 64 bytes");
  }
}

TEST(DfuFrames, AnswersDecode) {
  // A5+01+07+F0+01+02+03+04+05+06 = 0x1B2; A5+01+04+F2+00+00+3C = 0x1D8.
  EXPECT_EQ(parse_dfu_response(Bytes{0xA5, 0x01, 0x07, 0xF0, 1, 2, 3, 4, 5, 6, 0xB2}),
            DfuResponse(DfuDeviceInfo{1, "1.2.3", "4.5.6"}));
  EXPECT_EQ(parse_dfu_response(Bytes{0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99}), DfuResponse(DfuStartUpgrade{1, 0}));
  EXPECT_EQ(parse_dfu_response(Bytes{0xA5, 0x01, 0x04, 0xF2, 0x00, 0x00, 0x3C, 0xD8}),
            DfuResponse(DfuTransferData{1, 60}));
  // A5+07+04+F2+01+02+03 = 0x1A8: the offset is 24 bits big-endian.
  EXPECT_EQ(parse_dfu_response(Bytes{0xA5, 0x07, 0x04, 0xF2, 0x01, 0x02, 0x03, 0xA8}),
            DfuResponse(DfuTransferData{7, 0x010203}));
  // A5+01+02+F3+05 = 0x1A0; A5+01+02+F4+04 = 0x1A0.
  EXPECT_EQ(parse_dfu_response(Bytes{0xA5, 0x01, 0x02, 0xF3, 0x05, 0xA0}), DfuResponse(DfuTransferDone{1, 5}));
  EXPECT_EQ(parse_dfu_response(Bytes{0xA5, 0x01, 0x02, 0xF4, 0x04, 0xA0}), DfuResponse(DfuExitUpgrade{1, 4}));
}

TEST(DfuFrames, FaultyAnswersNameTheFirstFailingCheck) {
  struct Case {
    Bytes unit;
    const char* fault;
  };
  const Case cases[] = {
      {{0xA5, 0x01, 0x02}, "Response too short"},
      {{}, "Response too short"},
      {{0x5A, 0x01, 0x00, 0x5B}, "Invalid frame header"},
      {{0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99, 0xA5}, "Length mismatch"},  // a frame and one more byte
      {{0xA5, 0x01, 0x02, 0xF1, 0x00}, "Length mismatch"},              // a cut frame
      {{0xA5, 0x01, 0x02, 0xF1, 0x00, 0x98}, "Checksum mismatch"},
      {{0xA5, 0x01, 0x00, 0xF1}, "Checksum mismatch"},
      {{0xA5, 0x01, 0x00, 0xA6}, "No data in response"},             // A5+01+00 = 0xA6
      {{0xA5, 0x01, 0x01, 0xF0, 0x97}, "Invalid device info response"},
      {{0xA5, 0x01, 0x06, 0xF0, 1, 2, 3, 4, 5, 0xAB}, "Invalid device info response"},  // 5 bytes: 0x1AB
      {{0xA5, 0x01, 0x01, 0xF1, 0x98}, "Invalid start upgrade response"},
      {{0xA5, 0x01, 0x03, 0xF2, 0x00, 0x3C, 0xD7}, "Invalid transfer data response"},  // 0x1D7
      {{0xA5, 0x01, 0x01, 0xF3, 0x9A}, "Invalid transfer done response"},
      {{0xA5, 0x01, 0x01, 0xF4, 0x9B}, "Invalid exit upgrade response"},
      {{0xA5, 0x01, 0x01, 0xF5, 0x9C}, "Unknown command type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto parsed = parse_dfu_response(c.unit);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.fault);
  }
}

TEST(DfuFrames, FirmwareCrc32) {
  EXPECT_EQ(firmware_crc32({}), 0xFFFFFFFFu);
  EXPECT_EQ(firmware_crc32(text_bytes("abc")), 0xE1208697u);
  EXPECT_EQ(firmware_crc32(text_bytes("abcd")), 0xA62F1C36u);
  // A short last group is padded with zeros: "abc" and "abc\0" are one word.
  EXPECT_EQ(firmware_crc32(text_bytes(std::string("abc\0", 4))), 0xE1208697u);
}

using testing::DfuReads;

DfuReads read_all(const Bytes& stream, const std::vector<std::size_t>& cuts) {
  DfuReads out = testing::read_dfu_stream(stream, cuts);
  EXPECT_LT(out.most_kept, 68u);
  return out;
}

TEST(DfuFrameReader, CutsFramesHoweverTheReadsSplitThem) {
  // Start Upgrade answer A5 01 02 F1 00 99 and Transfer Data answer A5 01 04 F2 00 00 3C D8,
  // back to back, with two stray bytes before them.
  const Bytes stream{0x00, 0x17, 0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99, 0xA5, 0x01, 0x04, 0xF2, 0x00, 0x00, 0x3C, 0xD8};
  const Bytes first(stream.begin() + 2, stream.begin() + 8), second(stream.begin() + 8, stream.end());
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;  // read boundaries within the stream
  };
  const Case cases[] = {
      {"one read", {}},
      {"after the first byte of a frame", {3, 9}},
      {"after five bytes of a frame", {7, 13}},
      {"byte by byte", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DfuReads out = read_all(stream, c.cuts);
    EXPECT_EQ(out.items, (std::vector<DfuFrameItem>{first, second}));
    EXPECT_EQ(out.skipped, 2u);
    EXPECT_EQ(out.left, 0u);
    EXPECT_EQ(parse_dfu_response(first), DfuResponse(DfuStartUpgrade{1, 0}));
    EXPECT_EQ(parse_dfu_response(second), DfuResponse(DfuTransferData{1, 60}));
  }
}

// Stray bytes before each answer, as line noise at a baud switch leaves them: whatever they
// are and however the reads cut the stream, both answers are found and nothing stays waiting.
TEST(DfuFrameReader, AnswersBehindStrayBytesAreFoundWhateverTheCuts) {
  // Checksums: A5+30+02+F1+00 = 0x1C8; A5+30+04+F2+00+00+3C = 0x207.
  const Bytes answers[][2] = {
      {{0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99}, {0xA5, 0x01, 0x04, 0xF2, 0x00, 0x00, 0x3C, 0xD8}},
      // A device id of 48 read as LEN would make a stray 0xA5 announce a 52-byte frame.
      {{0xA5, 0x30, 0x02, 0xF1, 0x00, 0xC8}, {0xA5, 0x30, 0x04, 0xF2, 0x00, 0x00, 0x3C, 0x07}},
  };
  struct Stray {
    const char* name;
    Bytes bytes;
  };
  const Stray strays[] = {
      {"a lone 0xA5", {0xA5}},
      {"a header announcing 255 bytes", {0xA5, 0x00, 0xFF}},
      {"0xA5 and one byte", {0xA5, 0x01}},
      {"0xA5, an id and a LEN", {0xA5, 0x01, 0x04}},
      {"noise without 0xA5", {0x00, 0x17, 0xFF}},
  };
  for (const auto& pair : answers) {
    for (const Stray& stray : strays) {
      SCOPED_TRACE(::testing::Message() << stray.name << ", device " << int{pair[0][1]});
      Bytes stream = stray.bytes;
      stream.insert(stream.end(), pair[0].begin(), pair[0].end());
      stream.insert(stream.end(), stray.bytes.begin(), stray.bytes.end());
      stream.insert(stream.end(), pair[1].begin(), pair[1].end());
      const std::vector<Bytes> expected{pair[0], pair[1]};
      // Every cut into up to three reads.
      for (std::size_t i = 0; i <= stream.size(); ++i) {
        for (std::size_t j = i; j <= stream.size(); ++j) {
          const DfuReads out = read_all(stream, {i, j});
          if (out.frames() != expected || out.left != 0) {
            ADD_FAILURE() << "reads cut at " << i << " and " << j << " gave " << out.frames().size()
                          << " frames, " << out.left << " bytes left";
            return;
          }
        }
      }
    }
  }
}

TEST(DfuFrameReader, RefusedFramesCostOnlyTheirHeaderByte) {
  const Bytes good{0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99};
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<DfuFrameItem> items;
    std::size_t skipped;
  };
  const Case cases[] = {
      {"a failed checksum, then a good frame",
       {0xA5, 0x01, 0x02, 0xF1, 0x00, 0x98, 0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99},
       {std::unexpected("Checksum mismatch"), good},
       0},
      // The stray 0xA5 reads as device 0xA5, LEN 1 and command 0x04: refused at once.
      {"a lone 0xA5 before a Transfer Data answer",
       {0xA5, 0xA5, 0x01, 0x04, 0xF2, 0x00, 0x00, 0x3C, 0xD8},
       {std::unexpected("Unknown command type"), Bytes{0xA5, 0x01, 0x04, 0xF2, 0x00, 0x00, 0x3C, 0xD8}},
       0},
      // A stray Transfer Data header takes the answer's first four bytes as its own; its
      // checksum (0x44 against 0xF1) refuses it.
      {"a stray Transfer Data header before an answer",
       {0xA5, 0x01, 0x04, 0xF2, 0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99},
       {std::unexpected("Checksum mismatch"), good},
       0},
      // Known from four bytes: no wait for the rest of the frame it announces.
      {"an unknown command with a good frame inside",
       {0xA5, 0x01, 0x07, 0xF7, 0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99, 0x12},
       {std::unexpected("Unknown command type"), good},
       0},
      // No frame is longer than 68 bytes: the header is stray bytes, skipped at once.
      {"a header announcing 255 bytes", {0xA5, 0x00, 0xFF, 0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99}, {good}, 3},
      // The refused frame's own bytes are not counted; bytes beyond it are.
      {"noise after a refused frame",
       {0xA5, 0x01, 0x02, 0xF1, 0x00, 0x98, 0x33, 0x44, 0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99},
       {std::unexpected("Checksum mismatch"), good},
       2},
      // LEN 0 is refused from three bytes: read as a frame, its checksum would be the next
      // answer's 0xA5 (A5+00+00 = 0xA5, so it would hold).
      {"a header without command before an answer",
       {0xA5, 0x00, 0x00, 0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99},
       {std::unexpected("No data in response"), good},
       0},
      // LEN shorter than the command's answer, refused from four bytes without waiting for
      // the frame it announces (which would take the good frame's first bytes).
      {"a Transfer Data header of LEN 1",
       {0xA5, 0x01, 0x01, 0xF2, 0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99},
       {std::unexpected("Invalid transfer data response"), good},
       0},
      {"a Device Info header of LEN 6",
       {0xA5, 0x01, 0x06, 0xF0, 0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99},
       {std::unexpected("Invalid device info response"), good},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DfuReads out = read_all(c.stream, {});
    EXPECT_EQ(out.items, c.items);
    EXPECT_EQ(out.skipped, c.skipped);
    EXPECT_EQ(out.left, 0u);
  }
}

// Every header that cannot start an answer, each before the shortest answer of its command.
TEST(DfuFrameReader, HeadersShorterThanTheirAnswerAreRefused) {
  const struct {
    uint8_t command;
    uint8_t shortest_len;  // LEN of the shortest answer
    const char* fault;
  } commands[] = {
      {0xF0, 7, "Invalid device info response"},   {0xF1, 2, "Invalid start upgrade response"},
      {0xF2, 4, "Invalid transfer data response"}, {0xF3, 2, "Invalid transfer done response"},
      {0xF4, 2, "Invalid exit upgrade response"},
  };
  for (const auto& c : commands) {
    const Bytes answer = build_dfu_frame(static_cast<DfuCommand>(c.command), Bytes(c.shortest_len - 1, 0), 1);
    ASSERT_TRUE(parse_dfu_response(answer).has_value());
    for (uint8_t len = 1; len < c.shortest_len; ++len) {
      SCOPED_TRACE(::testing::Message() << "command " << int{c.command} << ", LEN " << int{len});
      Bytes stream{0xA5, 0x01, len, c.command};
      stream.insert(stream.end(), answer.begin(), answer.end());
      EXPECT_EQ(read_all(stream, {}).items, (std::vector<DfuFrameItem>{std::unexpected(c.fault), answer}));
    }
  }
}

// A plausible header whose frame the line never finishes: the hand sends its answer and then
// waits for the next request. Once the line has gone quiet the unfinished frame is given up
// one byte at a time, and the answers behind it are found; without the quiet they wait.
TEST(DfuFrameReader, UnfinishedFramesAreGivenUpWhenTheLineGoesQuiet) {
  const Bytes info{0xA5, 0x01, 0x07, 0xF0, 1, 2, 3, 4, 5, 6, 0xB2};
  const Bytes data{0xA5, 0x01, 0x04, 0xF2, 0x00, 0x00, 0x3C, 0xD8};
  struct Case {
    const char* name;
    Bytes stray;
    std::size_t skipped;  // with the quiet
  };
  const Case cases[] = {
      {"a Transfer Data header of LEN 64", {0xA5, 0x01, 0x40, 0xF2}, 4},
      {"a Device Info header of LEN 16", {0xA5, 0x01, 0x10, 0xF0}, 4},
      {"one with some data", {0xA5, 0x30, 0x3C, 0xF2, 0x00, 0x01}, 6},
      {"two of them", {0xA5, 0x01, 0x40, 0xF2, 0xA5, 0x02, 0x3F, 0xF0}, 8},
      {"noise, then a Transfer Done header of LEN 32", {0x17, 0xA5, 0x01, 0x20, 0xF3}, 5},
  };
  for (const Bytes& answer : {info, data}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << " before " << int{answer[3]});
      Bytes stream = c.stray;
      stream.insert(stream.end(), answer.begin(), answer.end());
      // Every cut into two reads; then the line goes quiet.
      for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        const DfuReads waiting = read_all(stream, {cut});
        EXPECT_EQ(waiting.items, std::vector<DfuFrameItem>{});
        EXPECT_EQ(waiting.left, stream.size() - (c.stray[0] == 0x17 ? 1 : 0));  // all but the noise byte
        const DfuReads quiet = testing::read_dfu_stream(stream, {cut}, true);
        EXPECT_EQ(quiet.items, std::vector<DfuFrameItem>{answer});
        EXPECT_EQ(quiet.skipped, c.skipped);
        EXPECT_EQ(quiet.left, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace dvr::proto::zorel
