// Register words to text (Latin-1, trailing NULs trimmed), bytes to words (at least 10), and
// the quoted forms of texts in log records and JSON.
#include <gtest/gtest.h>

#include "zorel/convert.hpp"
#include "zorel/text.hpp"

namespace dvr::zorel {
namespace {

TEST(ConvertTest, RegistersToString) {
  struct Case {
    std::vector<uint16_t> words;
    std::string text;
  };
  const Case cases[] = {
      {{0x4142, 0x4300}, "ABC"},
      {std::vector<uint16_t>(10, 0), ""},
      {{0x00E9}, std::string("\0\xC3\xA9", 3)},          // NUL, then é as UTF-8
      {{0x4100, 0x4200}, std::string("A\0B", 3)},         // an inner NUL stays
      {{0xC3A9}, "\xC3\x83\xC2\xA9"},                      // U+00C3 U+00A9, not é
      {{0x4142, 0x3132, 0, 0, 0, 0, 0, 0, 0, 0}, "AB12"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(registers_to_string(c.words), c.text);
  }
}

TEST(ConvertTest, BytesToRegisters) {
  auto words = [](std::string s) {
    return bytes_to_registers(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(words("AB"), (std::vector<uint16_t>{0x4142, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(words("\x01\x02\x03"), (std::vector<uint16_t>{0x0102, 0x0300, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(words(""), std::vector<uint16_t>(10, 0));
  EXPECT_EQ(words(std::string(20, 'a')), std::vector<uint16_t>(10, 0x6161));
  auto eleven = words(std::string(21, 'a'));
  ASSERT_EQ(eleven.size(), 11u);
  EXPECT_EQ(eleven.back(), 0x6100);
  EXPECT_EQ(as_signed(65535), -1);
  EXPECT_EQ(as_signed(32768), -32768);
  EXPECT_EQ(low_byte(0x0102), 2);
}


TEST(TextQuotingTest, DebugAndJsonForms) {
  struct Case {
    std::string text, debug, json;
  };
  const Case cases[] = {
      {"AB12", R"("AB12")", R"("AB12")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {std::string("A\0B", 3), R"("A\0B")", R"("A\u0000B")"},
      {"\n\t\x1b", R"("\n\t\u{1b}")", R"("\n\t\u001b")"},
      {"\xC3\xA9", "\"\xC3\xA9\"", "\"\xC3\xA9\""},      // é stays as it is
      {"\xC2\x85", R"("\u{85}")", "\"\xC2\x85\""},       // a C1 control character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(debug_quoted(c.text), c.debug);
    EXPECT_EQ(json_quoted(c.text), c.json);
  }
}

}  // namespace
}  // namespace dvr::zorel
