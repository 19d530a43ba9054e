/*
 * Tests the strict base64 codec with the standard alphabet and "=" padding. The checks cover round
 * trips over many lengths, known vectors, the exact error text for each kind of non-canonical
 * input, the `TrailingBits` choice, and truncated input. Both the round trips and the refusals
 * decode with `TrailingBits::must_be_zero`, while `TrailingBits::any` loosens only the unused low
 * bits of the last character.
 */
#include "wecom/base64.hpp"

#include <gtest/gtest.h>

namespace {

using comms_adapter::wecom::base64_decode;
using comms_adapter::wecom::base64_encode;
using comms_adapter::wecom::TrailingBits;

// Lengths 0 to 299 cover every length mod 3, and so every padding shape. Because 37 is odd, (i *
// 37 + 11) & 0xFF runs through all 256 byte values within the first 256 steps.
TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    auto decoded = base64_decode(base64_encode(bytes), TrailingBits::must_be_zero);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, bytes);
    bytes += static_cast<char>((i * 37 + 11) & 0xFF);
  }
}

TEST(Base64, KnownVectors) {
  struct Case {
    std::string_view text, bytes;
  };
  // The "+/+/" vector exercises the two non-alphanumeric symbols of the standard alphabet, which
  // the other vectors never reach.
  const Case cases[] = {{"", ""},
                        {"Zg==", "f"},
                        {"Zm8=", "fo"},
                        {"Zm9v", "foo"},
                        {"Zm9vYg==", "foob"},
                        {"Zm9vYmE=", "fooba"},
                        {"+/+/", "\xfb\xff\xbf"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto d = base64_decode(c.text, TrailingBits::must_be_zero);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.bytes);
  }
}

// Errors are reported in a fixed order: length first, then padding position, then alphabet, then
// trailing bits. For example, "Zm 9v" reports its length of 5, not the space. "Zh==" fails because
// the unused low bits of "h" are not zero.
TEST(Base64, RefusesNonCanonicalText) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"Zg=", "length 3 is not a multiple of 4"},
      {"Zg", "length 2 is not a multiple of 4"},
      {"Zm9vY", "length 5 is not a multiple of 4"},
      {"Zg==Zg==", "padding \"=\" at offset 2 is not at the end"},
      {"Z===", "padding \"=\" at offset 1 is not at the end"},
      {"====", "padding \"=\" at offset 0 is not at the end"},
      {"Zm=v", "padding \"=\" at offset 2 is not at the end"},
      {"Zm9v\n", "length 5 is not a multiple of 4"},
      {"Zm 9v", "length 5 is not a multiple of 4"},
      {"Zm 9", "invalid character \" \" at offset 2"},
      {"Zm-_", "invalid character \"-\" at offset 2"},
      {"Zm\xc3\xa9", "invalid character byte 0xC3 at offset 2"},
      {"Zh==", "non-zero trailing bits in the character at offset 1"},
      {"Zm9=", "non-zero trailing bits in the character at offset 2"},
  };
  for (const auto& c : cases) {
    auto d = base64_decode(c.text, TrailingBits::must_be_zero);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error(), c.error) << c.text;
  }
}

// `TrailingBits::any` decodes "Zh==" to the same "f" that "Zg==" gives.
TEST(Base64, StrayTrailingBitsAllowedOnlyWhenAsked) {
  EXPECT_FALSE(base64_decode("Zh==", TrailingBits::must_be_zero));
  auto d = base64_decode("Zh==", TrailingBits::any);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "f");
  // Padding and alphabet stay strict either way.
  EXPECT_FALSE(base64_decode("Zh=", TrailingBits::any));
  EXPECT_FALSE(base64_decode("Z h=", TrailingBits::any));
}

// Only prefixes whose length is not a multiple of 4 must fail. The others just have to be handled
// without crashing.
TEST(Base64, EveryPrefixOfValidTextIsHandled) {
  const std::string text = base64_encode("truncate me anywhere, nothing may crash");
  for (std::size_t i = 0; i <= text.size(); ++i) {
    auto d = base64_decode(std::string_view(text).substr(0, i), TrailingBits::must_be_zero);
    if (i % 4 != 0) {
      EXPECT_FALSE(d) << i;
    }
  }
}

}  // namespace
