// Cutting long replies into parts WeCom delivers whole.
#include "split.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/text.hpp"

namespace {

// Copies each part from split_message into an owned string so a row can compare whole vectors.
std::vector<std::string> split(std::string_view s, std::size_t limit) {
  std::vector<std::string> out;
  for (auto p : wecom::split_message(s, limit)) out.emplace_back(p);
  return out;
}

using Parts = std::vector<std::string>;

}  // namespace

TEST(Split, WhereEachPartEnds) {
  struct Case {
    std::string what, in;
    std::size_t limit;
    Parts want;
  } const cases[] = {
      {"fits", "hello", 5, {"hello"}},
      {"empty", "", 5, {""}},
      {"last line break wins over spaces", "ab\ncd ef gh", 8, {"ab\n", "cd ef gh"}},
      {"last whitespace when no line break", "ab cd efgh", 8, {"ab cd ", "efgh"}},
      {"ideographic space is whitespace", "一\u3000二三", 8, {"一\u3000", "二三"}},
      {"character boundary when no whitespace", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"never inside a UTF-8 sequence", "一二三四", 8, {"一二", "三四"}},
      {"break only where the part has content", "\n\nabcdefgh", 6, {"\n\nabcd", "efgh"}},
      {"a line break inside fits, the one after the limit does not",
       "abc\ndefgh\n",
       8,
       {"abc\n", "defgh\n"}},
      {"combining mark stays with its letter", "abcde\u0301fg", 6, {"abcd", "e\u0301fg"}},
      {"ZWJ sequence stays whole",
       "abc\U0001F468\u200D\U0001F469",
       12,
       {"abc", "\U0001F468\u200D\U0001F469"}},
      {"CR LF stays together", "abcdef\r\ngh", 7, {"abcdef", "\r\ngh"}},
      {"a whole cluster longer than the limit is cut anyway",
       "e\u0301\u0301\u0301\u0301",
       6,
       {"e\u0301\u0301", "\u0301\u0301"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in, c.limit), c.want) << c.what;
}

TEST(Split, PartsRebuildTheMessageAndFitTheLimit) {
  // 2000 random strings of up to 59 tokens, including invalid and truncated bytes, are split with
  // limits of 4 to 15. The parts must rebuild the input exactly, each must fit the limit, and none
  // may be empty when there are several.
  std::mt19937 rng(7);
  const std::string alphabet[] = {"a",      " ",      "\n",         "\r\n", "一",      "\u3000",
                                  "\u0301", "\u200D", "\U0001F600", "\xff", "\xe4\xb8"};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const int len = static_cast<int>(rng() % 60);
    for (int i = 0; i < len; ++i) s += alphabet[rng() % std::size(alphabet)];
    const std::size_t limit = 4 + rng() % 12;
    const auto parts = wecom::split_message(s, limit);
    std::string joined;
    for (const auto p : parts) {
      EXPECT_LE(p.size(), limit);
      if (parts.size() > 1) {
        EXPECT_FALSE(p.empty());
      }
      joined += p;
    }
    ASSERT_EQ(joined, s) << "limit " << limit;
  }
}

TEST(Split, ValidUtf8StaysValidInEveryPart) {
  std::string s;
  // Each string mixes 4-byte and 3-byte characters. Even at limits of 4 and 5, no part may end
  // inside a sequence.
  for (int i = 0; i < 3000; ++i) s += (i % 7 == 0) ? "\U0001F600" : "中";
  for (const std::size_t limit : {4u, 5u, 7u, 2048u}) {
    for (const auto p : wecom::split_message(s, limit)) {
      EXPECT_TRUE(tolva_core::text::is_valid_utf8(p)) << limit;
    }
  }
}
