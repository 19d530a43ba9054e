/*
 * Table tests for argument helpers. positionals drops flags: --role, --name and --bind also drop
 * the word after them, whatever it is. Other words starting "--", including "--name=value" forms,
 * drop only themselves, and a lone "--" makes every later word positional. flag_value returns the
 * word after the first occurrence of a flag, unless that word starts with "--". has_switch matches
 * whole arguments only.
 */
#include "args.hpp"

#include <gtest/gtest.h>

using wecom::flag_value;
using wecom::positionals;
using V = std::vector<std::string>;

// Words with a single dash, a bare "-" and empty strings are all positionals. A second "--" after
// the first is kept as a positional.
TEST(Args, Positionals) {
  struct Case {
    V args, want;
  } const cases[] = {
      {{"add", "alice", "--role", "owner", "--name", "Alice"}, {"add", "alice"}},
      {{"--json", "20"}, {"20"}},
      {{"--bind", "0.0.0.0:9377"}, {}},
      {{"--bind", "--json", "x"}, {"x"}},  // the value is dropped whatever it is
      {{"--", "--role", "x"}, {"--role", "x"}},
      {{"a", "--", "--", "b"}, {"a", "--", "b"}},
      {{"-5"}, {"-5"}},
      {{"-h", "-", ""}, {"-h", "-", ""}},
      {{"--"}, {}},
      {{"--x", "y"}, {"y"}},
      {{"--role"}, {}},  // a flag in last place drops only itself
      {{"--role=owner", "z"}, {"z"}},
      {{"u", "hello there", "extra"}, {"u", "hello there", "extra"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(positionals(c.args), c.want) << testing::PrintToString(c.args);
  }
}

// Only the first occurrence is considered. In {"--role","--role","b"} its following word starts
// with "--", so the result is nothing rather than "b".
TEST(Args, FlagValue) {
  struct Case {
    V args;
    std::optional<std::string> want;
  } const cases[] = {
      {{"--role"}, std::nullopt},
      {{"--role", "--name", "x"}, std::nullopt},
      {{"--role", ""}, ""},
      {{"--role", "a", "--role", "b"}, "a"},
      {{"--role", "--", "b"}, std::nullopt},  // "--" is two characters starting "--"
      {{"--role", "-"}, "-"},
      {{"--role", "-x"}, "-x"},
      {{"--role=owner"}, std::nullopt},
      {{"add", "bob", "--role", "trusted"}, "trusted"},
      {{"--role", "--role", "b"}, std::nullopt},  // only the first occurrence counts
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flag_value(c.args, "--role"), c.want) << testing::PrintToString(c.args);
  }
}

// "--json=1" and "--peekx" are not the switches "--json" and "--peek"; the match is on the whole
// argument, not a prefix.
TEST(Args, SwitchesAreWholeArguments) {
  const V args{"--json=1", "--peekx", "--all-roles"};
  EXPECT_FALSE(wecom::has_switch(args, "--json"));
  EXPECT_FALSE(wecom::has_switch(args, "--peek"));
  EXPECT_TRUE(wecom::has_switch(args, "--all-roles"));
}
