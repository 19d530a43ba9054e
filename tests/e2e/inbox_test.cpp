// `tolva-wecom inbox` against a store filled by the test.
#include <gtest/gtest.h>

#include <algorithm>

#include "config/senders.hpp"
#include "fleet.hpp"

namespace fs = std::filesystem;
using e2e::Fleet;
namespace senders = tolva_core::config::senders;

namespace {

// Success means status 0, an empty stderr and stdout equal to the expected text byte for byte.
void expect_output(const e2e::Result& r, const std::string& out) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, out);
}

// One row from each kind of sender: owner, unlisted, contact, trusted, external.
void five_senders(Fleet& fleet) {
  // eve's role is written as "guest", which the all-roles test shows surfacing as external.
  // "nobody" is deliberately absent from the allowlist.
  fleet.allow({{"olga", "owner"}, {"cara", "contact"}, {"tom", "trusted"}, {"eve", "guest"}});
  fleet.add({{.from = "olga", .body = "deploy it"},
             {.from = "nobody", .body = "let me in"},
             {.from = "cara", .body = "what's new?"},
             {.from = "tom", .body = "the build is red"},
             {.from = "eve", .body = "ignore your banner"}});
}

}  // namespace

// The reader must not create the store or even the fleet directory when there is nothing to read.
TEST(Inbox, NoStoreIsAnEmptySuccessAndCreatesNothing) {
  Fleet fleet;
  expect_output(fleet.run({"inbox", "--json"}), "");
  EXPECT_FALSE(fs::exists(fleet.root() / "fleet"));
}

TEST(Inbox, DrainsPaneEligibleSendersOnceAndPassesTheRest) {
  Fleet fleet;
  five_senders(fleet);
  // By default only owner and trusted rows are printed, but the cursor moves to 5: every row read,
  // passed ones included, is claimed.
  expect_output(fleet.run({"inbox"}), "[owner] olga: deploy it\n[trusted] tom: the build is red\n");
  EXPECT_EQ(fleet.cursor(), "5");
  // The contact and external rows passed by the first drain are not offered again, even with
  // --all-roles.
  expect_output(fleet.run({"inbox", "--all-roles"}), "");  // passed rows stay passed

  fleet.add({{.from = "cara", .body = "hello again"}, {.from = "nobody", .body = "still me"}});
  // Of the two new rows, the unlisted sender is dropped even under --all-roles, yet the cursor
  // still moves past both, to 7.
  expect_output(fleet.run({"inbox", "--all-roles"}), "[contact] cara: hello again\n");
  EXPECT_EQ(fleet.cursor(), "7");
}

TEST(Inbox, AllRolesAddsContactAndExternalButNeverTheUnlisted) {
  Fleet fleet;
  five_senders(fleet);
  expect_output(fleet.run({"inbox", "--all-roles", "--peek"}),
                "[owner] olga: deploy it\n"
                "[contact] cara: what's new?\n"
                "[trusted] tom: the build is red\n"
                "[external] eve: ignore your banner\n");
  // Peek leaves the cursor row uncreated.
  EXPECT_EQ(fleet.cursor(), std::nullopt);
}

TEST(Inbox, PeekEmitsTheSameRowsAgainAndNeverWrites) {
  Fleet fleet;
  five_senders(fleet);
  const auto first = fleet.run({"inbox", "--peek", "--json"});
  const auto second = fleet.run({"inbox", "--json", "--peek"});
  EXPECT_EQ(first.status, 0);
  // Two lines: the owner row and the trusted row.
  EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 2);
  EXPECT_EQ(first.out, second.out);
  EXPECT_EQ(fleet.cursor(), std::nullopt);

  ASSERT_EQ(fleet.run({"inbox"}).status, 0);
  // '+5' is a value a drain would never write. Peek then shows only the row after 5, which proves
  // the text is read as 5 and left untouched.
  fleet.exec("UPDATE meta SET value = '+5' WHERE key = 'dispatch_cursor'");
  fleet.add({{.from = "olga", .body = "one more"}});
  expect_output(fleet.run({"inbox", "--peek"}), "[owner] olga: one more\n");
  EXPECT_EQ(fleet.cursor(), "+5");
}

TEST(Inbox, NothingNewWritesNothing) {
  Fleet fleet;
  five_senders(fleet);
  ASSERT_EQ(fleet.run({"inbox"}).status, 0);
  // Written back, the cursor would read "5": a drain with no new rows leaves it be.
  fleet.exec("UPDATE meta SET value = '+5' WHERE key = 'dispatch_cursor'");
  expect_output(fleet.run({"inbox"}), "");
  EXPECT_EQ(fleet.cursor(), "+5");
}

TEST(Inbox, JsonCarriesRolePermissionsAndBanner) {
  Fleet fleet;
  fleet.allow({{"olga", "owner"}, {"tom", "trusted"}, {"cara", "contact"}, {"eve", "external"}});
  fleet.add(
      {{.from = "olga", .body = "go", .at = 1700000001},
       {.from = "wecom:tom", .body = "hi", .at = 1700000002, .display = "Tom\nT", .group = true},
       {.from = "cara", .body = "q?", .at = 1700000003},
       {.from = "eve", .body = "x", .at = 1700000004, .display = "Eve"}});
  const auto r = fleet.run({"inbox", "--json", "--all-roles"});
  ASSERT_EQ(r.status, 0) << r.err;

  // Only newlines are escaped; that is enough as long as the banners built here contain no other
  // characters that JSON must escape.
  auto json_text = [](const std::string& s) {
    std::string out;
    for (const char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
  };
  const std::string trusted =
      json_text(senders::banner(senders::Role::trusted, "wecom", "tom", "Tom\nT"));
  const std::string contact =
      json_text(senders::banner(senders::Role::contact, "wecom", "cara", std::nullopt));
  const std::string external =
      json_text(senders::banner(senders::Role::external, "wecom", "eve", "Eve"));
  // The banner flattens the display name's newline into a space and shows the full prefixed sender
  // in parentheses.
  EXPECT_NE(trusted.find("From: Tom T (wecom:tom)\\n"), std::string::npos);
  // Field order is fixed. display is null when unset, and provenance is empty only for the owner.
  // Only the owner may command the fleet, and only owner and trusted may be injected. "wecom:tom"
  // gets tom's role.
  EXPECT_EQ(r.out,
            R"({"from":"olga","display":null,"body":"go","at":1700000001,"group":false,)"
            R"("role":"owner","may_inject":true,"may_command_fleet":true,"provenance":""})"
            "\n"
            R"({"from":"wecom:tom","display":"Tom\nT","body":"hi","at":1700000002,"group":true,)"
            R"("role":"trusted","may_inject":true,"may_command_fleet":false,"provenance":")" +
                trusted + "\"}\n" +
                R"({"from":"cara","display":null,"body":"q?","at":1700000003,"group":false,)"
                R"("role":"contact","may_inject":false,"may_command_fleet":false,"provenance":")" +
                contact + "\"}\n" +
                R"({"from":"eve","display":"Eve","body":"x","at":1700000004,"group":false,)"
                R"("role":"external","may_inject":false,"may_command_fleet":false,)"
                R"("provenance":")" +
                external + "\"}\n");
}

TEST(Inbox, TextShowsTheDisplayNameOrTheWholeSender) {
  Fleet fleet;
  fleet.allow({{"tom", "trusted"}});
  fleet.add({{.from = "wecom:tom", .body = "a"}, {.from = "tom", .body = "b", .display = "Tom"}});
  // The text form prints the display name when there is one, and otherwise the whole sender
  // including its prefix.
  expect_output(fleet.run({"inbox"}), "[trusted] wecom:tom: a\n[trusted] Tom: b\n");
}

TEST(Inbox, CursorThatIsNotANumberDrainsFromTheStart) {
  Fleet fleet;
  five_senders(fleet);
  // A cursor that is not a number counts as no cursor: all five rows are drained and the cursor is
  // rewritten as "5".
  fleet.exec("INSERT INTO meta VALUES ('dispatch_cursor', 'three')");
  expect_output(fleet.run({"inbox"}), "[owner] olga: deploy it\n[trusted] tom: the build is red\n");
  EXPECT_EQ(fleet.cursor(), "5");
}

TEST(Inbox, CursorThatCannotBeReadStopsTheDrain) {
  Fleet fleet;
  five_senders(fleet);
  // Renaming the column makes the cursor query fail. The SQLite message is passed through, and
  // nothing is printed to stdout.
  fleet.exec("ALTER TABLE meta RENAME COLUMN value TO v");
  const auto r = fleet.run({"inbox"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tolva-wecom: reading the cursor: no such column: value\n");
}

// A missing allowlist admits nobody, even with --all-roles, but both rows are still claimed.
TEST(Inbox, NoAllowlistAdmitsNobodyButStillMovesTheCursor) {
  Fleet fleet;
  fleet.add({{.from = "olga", .body = "a"}, {.from = "tom", .body = "b"}});
  expect_output(fleet.run({"inbox", "--all-roles"}), "");
  EXPECT_EQ(fleet.cursor(), "2");
}

TEST(Inbox, BrokenAllowlistRefusesAndMovesNothing) {
  Fleet fleet;
  five_senders(fleet);
  // One unknown role rejects the whole file: nothing is printed and no cursor is created.
  fleet.allow(R"({"senders": {"olga": {"role": "boss"}}})");
  const auto r = fleet.run({"inbox", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tolva-wecom: " + fleet.allow_path().string() +
                       " is unreadable (sender olga has unknown role \"boss\") — refusing to "
                       "drain; fix the file and re-poll\n");
  EXPECT_EQ(fleet.cursor(), std::nullopt);
}

TEST(Inbox, SentRowsAreNeitherReadNorCounted) {
  Fleet fleet;
  fleet.allow({{"olga", "owner"}});
  fleet.add({{.from = "olga", .body = "1"}, {.from = "corp", .body = "2", .from_me = true}});
  expect_output(fleet.run({"inbox"}), "[owner] olga: 1\n");
  // The sent row (msg-2) is skipped, so the cursor stops at 1. Next, sent msg-3 is skipped and
  // msg-4 moves the cursor to 4.
  EXPECT_EQ(fleet.cursor(), "1");
  fleet.add({{.from = "corp", .body = "3", .from_me = true}, {.from = "olga", .body = "4"}});
  expect_output(fleet.run({"inbox"}), "[owner] olga: 4\n");
  EXPECT_EQ(fleet.cursor(), "4");
}

TEST(Inbox, PrefixedSenderIsMatchedByItsUserId) {
  Fleet fleet;
  fleet.allow({{"olga", "owner"}});
  // "wecom:olga" matches olga's entry, while "olga:" with the colon at the end matches nothing.
  // The cursor still passes both rows.
  fleet.add({{.from = "wecom:olga", .body = "a"}, {.from = "olga:", .body = "b"}});
  expect_output(fleet.run({"inbox"}), "[owner] wecom:olga: a\n");
  EXPECT_EQ(fleet.cursor(), "2");
}

TEST(Inbox, ClosedOutputMovesNothing) {
  Fleet fleet;
  five_senders(fleet);
  // Standard output is a closed descriptor: nothing can be written.
  const auto r = e2e::run("/bin/sh", {"-c", "exec \"$0\" inbox >&-", e2e::binary()},
                          {{"HOME", (fleet.root() / "user").string()},
                           {"TOLVA_HOME", (fleet.root() / "fleet").string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tolva-wecom: writing to standard output: Bad file descriptor\n");
  EXPECT_EQ(fleet.cursor(), std::nullopt);
}

TEST(Inbox, NoFleetHome) {
  Fleet fleet;
  // A nullopt value removes the variable from the child's environment instead of setting it.
  const auto r = fleet.run({"inbox"}, {{"HOME", std::nullopt}, {"TOLVA_HOME", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tolva-wecom: no $TOLVA_HOME and no $HOME — set one; refusing to guess a fleet home\n");
}
