/*
 * Tests three callback helpers. parse_i64 accepts one optional sign followed by ASCII digits only,
 * and rejects empty input, whitespace, exponents, hex, non-ASCII digits and anything outside
 * int64. within_window compares two times against a tolerance, inclusive at both ends, without
 * overflowing. split_host_port separates host and port and reports two distinct errors.
 */
#include "callback.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "server.hpp"

namespace {

using wecom::parse_i64;
using wecom::split_host_port;
using wecom::within_window;

constexpr auto k_min = std::numeric_limits<std::int64_t>::min();
constexpr auto k_max = std::numeric_limits<std::int64_t>::max();

TEST(ParseI64, SignAndDigitsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+12", 12},
      {"-7", -7},
      {"007", 7},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"+-1", {}},
      {" 1", {}},
      {"1 ", {}},
      {"1e3", {}},
      {"0x10", {}},
      {"9223372036854775807", k_max},
      {"-9223372036854775808", k_min},
      {"9223372036854775808", {}},
      {"١٢", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_i64(c.text), c.value) << c.text;
}

// The first two arguments may differ by at most the third: 1000 against 700 or 1300 passes, while
// 699 and 1301 fail. In the extreme pairs the difference does not fit in int64, and each must
// still report false.
TEST(Window, InclusiveBothWaysWithoutOverflow) {
  EXPECT_TRUE(within_window(1000, 700, 300));
  EXPECT_TRUE(within_window(1000, 1300, 300));
  EXPECT_FALSE(within_window(1000, 699, 300));
  EXPECT_FALSE(within_window(1000, 1301, 300));
  EXPECT_FALSE(within_window(0, k_min, 300));
  EXPECT_FALSE(within_window(1, k_min, 300));
  EXPECT_FALSE(within_window(0, k_max, 300));
  EXPECT_FALSE(within_window(k_max, -1, 300));
}

// Brackets around an IPv6 host are stripped, and port 0 and leading zeros are accepted. A port
// outside 0–65535 gives "invalid port value", while text with no port separator gives "invalid
// socket address".
TEST(SplitHostPort, Forms) {
  EXPECT_EQ(split_host_port("127.0.0.1:9377")->host, "127.0.0.1");
  EXPECT_EQ(split_host_port("127.0.0.1:9377")->port, 9377);
  EXPECT_EQ(split_host_port("[::1]:80")->host, "::1");
  EXPECT_EQ(split_host_port("localhost:0")->port, 0);
  EXPECT_EQ(split_host_port("nonsense").error(), "invalid socket address");
  EXPECT_EQ(split_host_port("h:65536").error(), "invalid port value");
  EXPECT_EQ(split_host_port("h:-1").error(), "invalid port value");
  EXPECT_EQ(split_host_port("h:000080")->port, 80);
}

}  // namespace
