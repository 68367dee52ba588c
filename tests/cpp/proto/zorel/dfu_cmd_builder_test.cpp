// DFU command frames: request bytes, answer checks and the image CRC, all worked out by hand.
#include "proto/zorel/dfu_cmd_builder.hpp"

#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    DfuFrameReader reader;
    std::vector<Bytes> frames;
    std::size_t skipped = 0, from = 0;
    std::vector<std::size_t> bounds = c.cuts;
    bounds.push_back(stream.size());
    for (std::size_t to : bounds) {
      reader.feed(std::span<const uint8_t>(stream).subspan(from, to - from));
      from = to;
      while (auto frame = reader.next()) frames.push_back(*frame);
      skipped += reader.take_skipped();
    }
    EXPECT_EQ(frames, (std::vector<Bytes>{first, second}));
    EXPECT_EQ(skipped, 2u);
    EXPECT_EQ(parse_dfu_response(frames.at(0)), DfuResponse(DfuStartUpgrade{1, 0}));
    EXPECT_EQ(parse_dfu_response(frames.at(1)), DfuResponse(DfuTransferData{1, 60}));
  }
}

TEST(DfuFrameReader, AFaultyFrameIsCutByItsLenAndTheNextOneStillComes) {
  // A Start Upgrade answer with a wrong checksum, then a good one.
  const Bytes bad{0xA5, 0x01, 0x02, 0xF1, 0x00, 0x98}, good{0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99};
  DfuFrameReader reader;
  reader.feed(bad);
  reader.feed(good);
  auto one = reader.next();
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(parse_dfu_response(*one).error(), "Checksum mismatch");
  EXPECT_EQ(reader.next(), good);
  EXPECT_EQ(reader.next(), std::nullopt);
  EXPECT_EQ(reader.take_skipped(), 0u);
}

}  // namespace
}  // namespace dvr::proto::zorel
