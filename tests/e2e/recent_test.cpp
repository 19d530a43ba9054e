// `tolva-wecom recent` against a store filled by the test.
#include <gtest/gtest.h>

#include <algorithm>

#include "fleet.hpp"

namespace fs = std::filesystem;
using e2e::Fleet;

namespace {

// The command must succeed, write nothing to standard error, and print exactly `out`.
void expect_output(const e2e::Result& r, const std::string& out) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, out);
}

}  // namespace

TEST(Recent, NoStoreIsAnErrorAndCreatesNothing) {
  Fleet fleet;
  const auto r = fleet.run({"recent"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tolva-wecom: nothing received yet (" + fleet.store_path().string() +
                       " does not exist) — is `tolva wecom listen` running?\n");
  // A failed `recent` must not create the fleet directory as a side effect.
  EXPECT_FALSE(fs::exists(fleet.root() / "fleet"));
}

TEST(Recent, EmptyStorePrintsNothing) {
  Fleet fleet;
  fleet.create_store();
  expect_output(fleet.run({"recent"}), "");
  expect_output(fleet.run({"recent", "--all", "--json"}), "");
}

TEST(Recent, OldestFirstWithSendsHiddenUnlessAll) {
  Fleet fleet;
  // Rows are added out of time order. The output sorts by `at`, oldest first, and breaks ties by
  // insertion order (bob before alice at 200). The from_me row is hidden without --all, a display
  // name replaces the sender id, and a multi-line body is printed as it is.
  fleet.add({{.from = "alice", .body = "late but stored first", .at = 300},
             {.from = "bob", .body = "tie one", .at = 200, .display = "Bob Li"},
             {.from = "corp-id", .body = "our reply", .at = 200, .from_me = true},
             {.from = "alice", .body = "tie two\nsecond line", .at = 200},
             {.from = "carol", .body = "oldest", .at = 100}});
  expect_output(fleet.run({"recent"}),
                "← carol: oldest\n"
                "← Bob Li: tie one\n"
                "← alice: tie two\nsecond line\n"
                "← alice: late but stored first\n");
  // With --all the sent row counts toward the limit: the three newest rows are picked first and
  // then printed oldest first.
  expect_output(fleet.run({"recent", "3", "--all"}),
                "→ corp-id: our reply\n"
                "← alice: tie two\nsecond line\n"
                "← alice: late but stored first\n");
}

TEST(Recent, CountIsTheFirstPositional) {
  Fleet fleet;
  for (int i = 1; i <= 25; ++i) fleet.add({{.from = "alice", .body = std::to_string(i), .at = i}});
  auto lines = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "recent");
    const auto r = fleet.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return std::count(r.out.begin(), r.out.end(), '\n');
  };
  // The default count is 20, a leading "+" is accepted, and only the first positional counts, so
  // "2 7" prints 2. The largest 64-bit unsigned value is accepted and simply covers all 25 rows.
  // One more than that overflows and is rejected, like a sign, a fraction, a space, an empty
  // string or a bare "+".
  EXPECT_EQ(lines({}), 20);
  EXPECT_EQ(lines({"0"}), 0);
  EXPECT_EQ(lines({"+3"}), 3);
  EXPECT_EQ(lines({"--json", "2", "7"}), 2);
  EXPECT_EQ(lines({"18446744073709551615"}), 25);
  for (const std::string bad : {"-1", "x", "+", "++1", "1.5", " 3", "", "18446744073709551616"}) {
    const auto r = fleet.run({"recent", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_EQ(r.err, "tolva-wecom: how many? e.g. `recent 20`\n") << bad;
  }
}

TEST(Recent, JsonLinesCarryEveryMemberInOrder) {
  Fleet fleet;
  // One JSON object per line with the keys in a fixed order, null for a missing display name, and
  // quotes in the body escaped.
  fleet.add(
      {{.from = "alice", .body = "hi \"there\"", .at = 1700000000},
       {.from = "corp-id", .body = "hello", .at = 1700000001, .from_me = true},
       {.from = "bob", .body = "in a group", .at = 1700000002, .display = "Bob", .group = true}});
  expect_output(fleet.run({"recent", "--json", "--all"}),
                R"({"from":"alice","display":null,"body":"hi \"there\"","at":1700000000,)"
                R"("from_me":false,"group":false})"
                "\n"
                R"({"from":"corp-id","display":null,"body":"hello","at":1700000001,)"
                R"("from_me":true,"group":false})"
                "\n"
                R"({"from":"bob","display":"Bob","body":"in a group","at":1700000002,)"
                R"("from_me":false,"group":true})"
                "\n");
}

TEST(Recent, AllowedFiltersAfterTheLimit) {
  Fleet fleet;
  fleet.allow({{"alice", "external"}, {"corp-id", "owner"}});
  fleet.add({{.from = "alice", .body = "a1", .at = 1},
             {.from = "bob", .body = "b1", .at = 2},
             {.from = "wecom:alice", .body = "a2", .at = 3},
             {.from = "corp-id", .body = "sent", .at = 4, .from_me = true},
             {.from = "bob", .body = "b2", .at = 5}});
  // The two newest received rows are a2 and b2; b2 is filtered out, and a1
  // is not fetched to take its place.
  expect_output(fleet.run({"recent", "2", "--allowed"}), "← wecom:alice: a2\n");
  // Both "alice" and "wecom:alice" pass the filter and both bob rows are dropped. With no count
  // given, every row is a candidate.
  expect_output(fleet.run({"recent", "--allowed", "--all"}),
                "← alice: a1\n← wecom:alice: a2\n→ corp-id: sent\n");
}

TEST(Recent, AllowedWithABrokenAllowlistShowsNobody) {
  Fleet fleet;
  // The alice entry has no role, so the whole allowlist is treated as unreadable. The command
  // warns, shows nobody, and still exits 0.
  fleet.allow(R"({"senders": {"alice": {}}})");
  fleet.add({{.from = "alice", .body = "a1"}});
  const auto r = fleet.run({"recent", "--allowed"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[WARN tolva_wecom] " + fleet.allow_path().string() +
                       " is unreadable (sender alice has no role) — refusing everybody\n");
  expect_output(fleet.run({"recent"}), "← alice: a1\n");  // without --allowed it is not read
}

TEST(Recent, NoFleetHome) {
  Fleet fleet;
  // std::nullopt removes the variable from the child's environment instead of setting it empty.
  const auto r = fleet.run({"recent"}, {{"HOME", std::nullopt}, {"TOLVA_HOME", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tolva-wecom: no $TOLVA_HOME and no $HOME — set one; refusing to guess a fleet home\n");
}
