#include "base/text.hpp"

#include <gtest/gtest.h>

namespace velkin {
namespace {

TEST(Text, Utf8Validation) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  for (const auto& c : {Case{"", true}, Case{"plain", true}, Case{"\xC3\xA9", true}, Case{"\xE2\x82\xAC", true},
                        Case{"\xF0\x9F\x98\x80", true}, Case{"\xC3", false}, Case{"\xC0\x80", false},
                        Case{"\xED\xA0\x80", false}, Case{"\xF4\x90\x80\x80", false}, Case{"\xFF", false},
                        Case{"a\x80", false}}) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
  }
}

TEST(Text, LossyDecodingReplacesEachBrokenSequence) {
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(utf8_lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  EXPECT_EQ(utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  // tab, no-break space, ideographic space, line separator around the text; inner space stays.
  EXPECT_EQ(trim_white_space("\t\xC2\xA0" "a b\xE3\x80\x80\xE2\x80\xA8\r"), "a b");
  EXPECT_EQ(trim_white_space(" \xE2\x80\x8B "), "\xE2\x80\x8B");  // zero-width space is not white space
  EXPECT_EQ(trim_white_space("   "), "");
}

TEST(Text, PrintableEscapesControlCharactersOnly) {
  EXPECT_EQ(printable("https://velkin.games/join?a=1&b=\xC3\xA9"), "https://velkin.games/join?a=1&b=\xC3\xA9");
  EXPECT_EQ(printable("a\x1b[2J\nfake\r\x7f"), "a\\x1b[2J\\x0afake\\x0d\\x7f");
  EXPECT_EQ(printable(std::string("\0", 1)), "\\x00");
  EXPECT_EQ(printable("\xC2\x9B" "31m"), "\\u009b31m");  // C1 control sequence introducer
}

TEST(Text, AsciiCaseOnly) {
  EXPECT_EQ(ascii_lower("LaunchMode\xC3\x89"), "launchmode\xC3\x89");
  EXPECT_TRUE(ascii_iequals("EDIT", "edit"));
  EXPECT_FALSE(ascii_iequals("edit", "edits"));
}

}  // namespace
}  // namespace velkin
