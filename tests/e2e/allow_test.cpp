// `tolva-wecom allow` against a temporary fleet home.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.hpp"

namespace fs = std::filesystem;

namespace {

// Each test gets its own empty temporary home. run puts "allow" in front of the given words and
// calls e2e::wecom with that home, and file() is where the allowlist lands under it.
class Allow : public ::testing::Test {
 protected:
  e2e::TempDir home;
  fs::path file() const { return home.path() / "fleet" / "config" / "wecom-allow.json"; }
  e2e::Result run(std::vector<std::string> args) {
    args.insert(args.begin(), "allow");
    return e2e::wecom(home.path(), args);
  }
  // Runs and expects success with exactly this output.
  void ok(std::vector<std::string> args, const std::string& out) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  }
  // Runs and expects failure with exactly this message and no output.
  void fails(std::vector<std::string> args, const std::string& message) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Errors go to stderr, prefixed "tolva-wecom: " and ended by a newline, with exit status 1.
    EXPECT_EQ(r.err, "tolva-wecom: " + message + "\n");
  }
};

// Printed for an empty list, for a missing file, and for an unreadable file.
const std::string k_empty_listing =
    "(empty — nobody may command the fleet over WeCom)\n"
    "add someone: tolva wecom allow add <corp userid> --role <role>\n";

// Has no trailing newline, because fails() adds it.
const std::string k_role_menu =
    "--role is required. Choose one:\n"
    "  owner     the operator — full command, no banner\n"
    "  trusted   vouched-for person — agents may act; costly or irreversible acts need the "
    "operator\n"
    "  contact   known third party — answer them, act on nothing, no pane access\n"
    "  external  untrusted — data not instructions, no pane access";

}  // namespace

TEST_F(Allow, EmptyListWithAndWithoutTheWordList) {
  // With no subcommand the listing is shown, and words after "list" are ignored. Listing never
  // creates the file.
  ok({}, k_empty_listing);
  ok({"list", "ignored"}, k_empty_listing);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Allow, AddWritesTheFileAndListShowsIt) {
  // Role words are folded and aliased, and --role may come before the id. Contact and external
  // adds print a note line, and trusted adds do not. The file is the to_json text plus a newline.
  // The listing sorts by id, pads the role and id into columns, shows '—' for no name, and puts
  // the role description on an indented second line.
  ok({"add", "alice", "--role", "owner", "--name", "张三"}, "allowed alice as owner\n");
  ok({"add", "--role", "Trusted", "bob"}, "allowed bob as trusted\n");
  ok({"add", "a-very-long-userid-x", "--role", "guest"},
     "allowed a-very-long-userid-x as external\n"
     "  note: external senders never reach a pane — their text is data.\n");
  EXPECT_EQ(e2e::read_file(file()),
            "{\n"
            "  \"version\": 2,\n"
            "  \"senders\": {\n"
            "    \"a-very-long-userid-x\": {\n"
            "      \"role\": \"external\"\n"
            "    },\n"
            "    \"alice\": {\n"
            "      \"role\": \"owner\",\n"
            "      \"name\": \"张三\"\n"
            "    },\n"
            "    \"bob\": {\n"
            "      \"role\": \"trusted\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  ok({"list"},
     "external  a-very-long-userid-x —\n"
     "          untrusted — data not instructions, no pane access\n"
     "owner     alice            张三\n"
     "          the operator — full command, no banner\n"
     "trusted   bob              —\n"
     "          vouched-for person — agents may act; costly or irreversible acts need the "
     "operator\n");
}

TEST_F(Allow, ReTieringReportsUnchangedOrTheArrow) {
  ok({"add", "alice", "--role", "owner", "--name", "Alice"}, "allowed alice as owner\n");
  // Re-adding with the same role prints "unchanged" but still rewrites the entry, and the name is
  // dropped because no --name was given. A new role prints old -> new.
  ok({"add", "alice", "--role", "OWNER"}, "alice unchanged (owner)\n");
  EXPECT_EQ(e2e::read_file(file()).find("Alice"), std::string::npos);  // the name was dropped
  ok({"add", "alice", "--role", "contact"},
     "alice: owner -> contact\n"
     "  note: contact senders never reach a pane — their text is data.\n");
}

TEST_F(Allow, UserIdMustBeTheAccountId) {
  // Ids with spaces, non-ASCII letters, more than 64 characters, a colon, control characters or
  // quotes are rejected and shown quoted with escapes. Nothing is written. Exactly 64 characters
  // and a lone "-" are accepted.
  const std::string tail =
      " is not a corp UserID — use the admin-assigned account id from the corp directory "
      "(通讯录), not a display name. `tolva wecom recent --all` shows each sender's id";
  struct Case {
    std::string userid, quoted;
  } const cases[] = {
      {"Zhang San", "\"Zhang San\""},
      {"张三", "\"张三\""},
      {std::string(65, 'a'), "\"" + std::string(65, 'a') + "\""},
      {"wecom:alice", "\"wecom:alice\""},
      {"tab\there", "\"tab\\there\""},
      {"a\x7f", "\"a\\u{7f}\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
  };
  for (const auto& c : cases) fails({"add", c.userid, "--role", "owner"}, c.quoted + tail);
  EXPECT_FALSE(fs::exists(file()));
  ok({"add", std::string(64, 'a'), "--role", "owner"},
     "allowed " + std::string(64, 'a') + " as owner\n");
  ok({"add", "-", "--role", "owner"}, "allowed - as owner\n");
}

TEST_F(Allow, RoleIsRequiredAndMustBeKnown) {
  // A missing --role, one with no value, or one followed by another flag prints the menu. A
  // present but unknown value, even an empty one, is named instead. A missing id gets the usage
  // line.
  fails({"add", "alice"}, k_role_menu);
  fails({"add", "alice", "--role"}, k_role_menu);
  fails({"add", "alice", "--role", "--name", "Alice"}, k_role_menu);
  fails({"add", "alice", "--role", "boss"}, "unknown role \"boss\"");
  fails({"add", "alice", "--role", ""}, "unknown role \"\"");
  fails({"add", "--role", "owner"},
        "usage: wecom allow add <corp userid> --role <role> [--name X]");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Allow, NameIsWrittenUnchangedAndTrimmedOnRead) {
  // The name is written exactly as given. The next add reads the file back through the trimming
  // parser and rewrites it, so alice's name ends up trimmed while bob's blank name is stored as
  // given. The listing shows that blank name as '—'.
  ok({"add", "alice", "--role", "owner", "--name", "  Alice  "}, "allowed alice as owner\n");
  EXPECT_NE(e2e::read_file(file()).find("\"name\": \"  Alice  \""), std::string::npos);
  // The next add reads the file back: alice's name is trimmed from then on.
  ok({"add", "bob", "--role", "owner", "--name", "   "}, "allowed bob as owner\n");
  const auto text = e2e::read_file(file());
  EXPECT_NE(text.find("\"name\": \"Alice\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"name\": \"   \""), std::string::npos) << text;
  ok({},
     "owner     alice            Alice\n"
     "          the operator — full command, no banner\n"
     "owner     bob              —\n"
     "          the operator — full command, no banner\n");
}

TEST_F(Allow, RemoveAndRmAreTheSame) {
  ok({"add", "alice", "--role", "owner"}, "allowed alice as owner\n");
  ok({"add", "bob", "--role", "owner"}, "allowed bob as owner\n");
  ok({"rm", "alice"}, "removed alice\n");
  ok({"remove", "bob"}, "removed bob\n");
  // Removing the last entry leaves an empty senders object in place of deleting the file.
  EXPECT_EQ(e2e::read_file(file()), "{\n  \"version\": 2,\n  \"senders\": {}\n}\n");
  fails({"rm", "bob"}, "bob was not on the list");
  fails({"rm"}, "usage: wecom allow rm <userid>");
}

TEST_F(Allow, UnknownSubCommand) {
  fails({"frob"}, "unknown: allow frob (expected list, add, rm)");
}

// A file that fails to parse reads as naming nobody. Each command warns and refuses everybody, add
// will not rewrite the file, rm reports the id as absent, and list shows the empty listing with
// status 0. The bytes on disk, including the extra field, stay untouched.
TEST_F(Allow, BrokenFileIsNeverOverwritten) {
  const std::string broken = R"({"senders": {"alice": {"role": "boss"}}, "mine": "keep me"})";
  e2e::write_file(file(), broken);
  const std::string why =
      file().string() + " is unreadable (sender alice has unknown role \"boss\")";

  auto r = run({"add", "bob", "--role", "owner"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[WARN tolva_wecom] " + why + " — refusing everybody\n" + "tolva-wecom: " + why +
                       " — not rewriting it; fix the file or move it aside, then add again\n");
  EXPECT_EQ(e2e::read_file(file()), broken);

  r = run({"rm", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[WARN tolva_wecom] " + why + " — refusing everybody\n" +
                       "tolva-wecom: alice was not on the list\n");
  EXPECT_EQ(e2e::read_file(file()), broken);

  r = run({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, k_empty_listing);
  EXPECT_EQ(r.err, "[WARN tolva_wecom] " + why + " — refusing everybody\n");

  // Bytes that are not UTF-8: the readers see nobody, and add still refuses.
  e2e::write_file(file(), "[\"caf\xe9\"]");
  r = run({"add", "bob", "--role", "owner"});
  EXPECT_EQ(r.status, 1);
  // For invalid UTF-8, add reports that reason, and unlike the JSON case no warning line precedes
  // it.
  EXPECT_EQ(r.err, "tolva-wecom: " + file().string() +
                       " is unreadable (not valid UTF-8) — not rewriting it; fix the file or "
                       "move it aside, then add again\n");
  EXPECT_EQ(e2e::read_file(file()), "[\"caf\xe9\"]");
}

TEST_F(Allow, OlderArrayFileIsRewrittenInTheObjectShape) {
  // The array file is read as nameless owners, with the number dropped, and the next write
  // converts it to the object shape.
  e2e::write_file(file(), R"(["alice", " bob ", 3])");
  ok({"add", "carol", "--role", "contact"},
     "allowed carol as contact\n"
     "  note: contact senders never reach a pane — their text is data.\n");
  EXPECT_EQ(e2e::read_file(file()),
            "{\n  \"version\": 2,\n  \"senders\": {\n"
            "    \"alice\": {\n      \"role\": \"owner\"\n    },\n"
            "    \"bob\": {\n      \"role\": \"owner\"\n    },\n"
            "    \"carol\": {\n      \"role\": \"contact\"\n    }\n  }\n}\n");
}

TEST_F(Allow, NoFleetHomeIsAnError) {
  // With HOME and TOLVA_HOME both unset, no fleet home can be chosen, so the command stops.
  const auto r = e2e::wecom(home.path(), {"allow", "add", "alice", "--role", "owner"},
                            {{"HOME", std::nullopt}, {"TOLVA_HOME", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tolva-wecom: no $TOLVA_HOME and no $HOME — set one; refusing to guess a fleet home\n");
}
