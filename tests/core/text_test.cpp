/*
 * Checks three text helpers: debug_quote, trim and the UTF-8 validity and lossy-repair pair.
 */
#include <gtest/gtest.h>

#include "text/text.hpp"

namespace text = tolva_core::text;

TEST(Text, DebugQuoteEscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in, want;
  } const cases[] = {
      {"boss", "\"boss\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[31m", "\"\\u{1b}[31m\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"企业", "\"企业\""},
      {"\xff", "\"\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::debug_quote(c.in), c.want) << c.in;
}

TEST(Text, TrimRemovesUnicodeWhitespaceOnly) {
  EXPECT_EQ(text::trim(" \t\r\n x y \u3000\u00a0"), "x y");
  // Trim removes only whitespace, so a zero-width space stays.
  EXPECT_EQ(text::trim("\u200bx"), "\u200bx");  // zero-width space is not whitespace
  EXPECT_EQ(text::trim("   "), "");
}

// A truncated sequence becomes one U+FFFD, but an encoded surrogate becomes three, one per byte.
TEST(Text, LossyReplacesEachMaximalInvalidSequence) {
  EXPECT_EQ(text::utf8_lossy("a\xff" "b"), "a\uFFFDb");
  EXPECT_EQ(text::utf8_lossy("\xe4\xbd"), "\uFFFD");  // truncated 3-byte sequence
  EXPECT_EQ(text::utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_TRUE(text::is_valid_utf8("企业微信"));
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));
}
