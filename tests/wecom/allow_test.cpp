/*
 * Checks wecom::valid_userid against a table of inputs. Accepted ids are 1 to 64 bytes of visible
 * ASCII with no colon. Empty, 65-byte, spaced, tab, DEL, non-ASCII and NUL-containing ids are
 * rejected.
 */
#include <gtest/gtest.h>

#include <string>

#include "allow.hpp"

TEST(ValidUserId, VisibleAsciiWithoutColonUpTo64Bytes) {
  struct Case {
    std::string in;
    bool want;
  } const cases[] = {
      {"alice", true},
      {"!~", true},
      {"ZhangSan_01.x-y@corp", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"zhang san", false},
      {"wecom:alice", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"张三", false},
      {std::string("a\0b", 3), false},
  };
  // Streaming c.in names the failing input in the assertion message.
  for (const auto& c : cases) EXPECT_EQ(wecom::valid_userid(c.in), c.want) << c.in;
}
