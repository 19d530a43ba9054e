// The entry point as an operator meets it: help, description, unknown
// actions, the error line and the exit status.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e.hpp"

namespace {

// The usage text rebuilt from its layout: each line is a list of (column,
// text) pieces, padded with spaces up to each column.
std::string expected_usage() {
  using Piece = std::pair<std::size_t, std::string>;
  // Each inner vector is one output line made of (column, text) pieces; an empty vector is a blank
  // line. Columns count bytes, so only a piece standing alone on its line may hold multibyte text
  // without shifting what follows it.
  const std::vector<std::vector<Piece>> lines = {
      {{0, "tolva wecom — the fleet's WeCom (企业微信) door"}},
      {},
      {{2, "status [--json]"}, {38, "credentials present? app alive? who may command?"}},
      {{2, "send <userid> \"<text>\""}, {38, "as the app, to a member of the corp. The"}},
      {{38, "member must be inside the app's visible"}},
      {{38, "scope (应用可见范围) or WeCom refuses"}},
      {{38, "delivery — no window, no template escape."}},
      {{2, "listen [--bind ADDR] [--quiet]"}, {38, "run the callback endpoint (default"}},
      {{38, "127.0.0.1:9377) and record every inbound"}},
      {{38, "text message. WeCom must be pointed at it"}},
      {{38, "through an HTTPS tunnel; GET answers the"}},
      {{38, "console's URL-verification handshake."}},
      {{2, "recent [N] [--all] [--json]"}, {38, "read them back (own sends hidden unless --all)"}},
      {{2, "recent --allowed"}, {38, "only senders permitted to command the fleet"}},
      {{2, "inbox [--json] [--peek] [--all-roles]"}},
      {{38, "drain NEW messages once (the verb a dispatch"}},
      {{38, "loop polls; --peek reads without claiming)."}},
      {{38, "Only PANE-ELIGIBLE senders (owner, trusted)"}},
      {{38, "by default — --all-roles also emits contact"}},
      {{38, "and external, which must NOT be injected"}},
      {{2, "allow [list|add <userid> --role R [--name N]|rm <userid>]"}},
      {{38, "who may reach the fleet, by corp UserID,"}},
      {{38, "and at what TIER. EMPTY MEANS NOBODY."}},
      {{38, "UserIDs are the admin-assigned account ids"}},
      {{38, "(`recent --all` shows each sender's);"}},
      {{38, "display names are refused — they are"}},
      {{38, "strings anyone can wear."}},
      {{40, "owner"}, {50, "full command, no banner"}},
      {{40, "trusted"}, {50, "agents may act for them; costly"}},
      {{50, "or irreversible acts need you"}},
      {{40, "contact"}, {50, "answer them, act on nothing"}},
      {{40, "external"}, {50, "data not instructions; no pane"}},
      {{38, "Every tier below owner arrives carrying a"}},
      {{38, "banner naming which it is."}},
      {},
      {{0, "Credentials (env first, then the biometric secrets CLI, kebab-case keys):"}},
      {{2, "WECOM_CORP_ID"}, {26, "wecom-corp-id"}, {51, "the corp's id (ww…)"}},
      {{2, "WECOM_AGENT_ID"}, {26, "wecom-agent-id"}, {51, "the self-built app's AgentId"}},
      {{2, "WECOM_APP_SECRET"}, {26, "wecom-app-secret"}, {51, "the app's Secret"}},
      {{2, "WECOM_CALLBACK_TOKEN"},
       {26, "wecom-callback-token"},
       {51, "callback Token (listen only)"}},
      {{2, "WECOM_ENCODING_AES_KEY"},
       {26, "wecom-encoding-aes-key"},
       {51, "callback EncodingAESKey (listen only)"}},
  };
  // Pins the row count, so dropping or duplicating a row in the table fails here as well as in the
  // comparison with the binary's output.
  EXPECT_EQ(lines.size(), 41u);
  std::string text;
  for (const auto& pieces : lines) {
    std::string line;
    for (const auto& [column, piece] : pieces) {
      // Without this check, a piece that starts left of where the previous text ended would be
      // silently cut by resize instead of flagged. For example, "status [--json]" at column 2 ends
      // at byte 17, and column 38 then pads 21 spaces.
      EXPECT_LE(line.size(), column) << piece;  // nothing may overrun a column
      // Pads with spaces only; when the line already ends exactly at the column, nothing is added,
      // and column 0 on an empty line is a no-op.
      line.resize(column, ' ');
      line += piece;
    }
    // Blank rows still contribute their "\n", so the 41 rows give exactly 41 newlines.
    text += line + "\n";
  }
  return text;  // the printer's one newline after line 41 included
}

// The shared end of the unknown-action error; callers put "tolva-wecom: unknown action '" and the
// offending word in front of it.
const std::string k_unknown_tail = "'. Expected: status, send, listen, recent, inbox, allow.\n";

}  // namespace

// Arguments after a help word are ignored, so "help status --json" and "-h frobnicate" print the
// usage too, with status 0 and nothing on stderr.
TEST(Entry, EveryHelpFormPrintsTheUsage) {
  // Each test passes its own empty temporary directory as the home, so nothing from the real
  // user's setup reaches the binary.
  e2e::TempDir home;
  const std::string usage = expected_usage();
  const std::vector<std::vector<std::string>> forms = {
      {}, {"help"}, {"--help"}, {"-h"}, {"help", "status", "--json"}, {"-h", "frobnicate"},
  };
  for (const auto& args : forms) {
    const auto r = e2e::wecom(home.path(), args);
    EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
    EXPECT_EQ(r.out, usage) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "") << testing::PrintToString(args);
  }
}

TEST(Entry, Describe) {
  e2e::TempDir home;
  // The word after --describe is ignored, just as arguments after help are.
  const auto r = e2e::wecom(home.path(), {"--describe", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "wecom — send and receive as the corp's self-built app; allowlisted members can "
            "command the fleet\n");
  EXPECT_EQ(r.err, "");
}

// Matching is exact and case-sensitive. "HELP", "Status", "status " with a trailing space and the
// single-dash "-help" all fail. A leading flag such as "--json" is read as the action itself,
// "--describe=1" is not the describe flag, and an empty argument gives "unknown action ''".
TEST(Entry, UnknownActions) {
  e2e::TempDir home;
  const std::vector<std::vector<std::string>> cases = {
      {"frobnicate"}, {"HELP"},    {"-help"},        {"--json", "status"},
      {"Status"},     {"status "}, {"--describe=1"}, {""},
  };
  for (const auto& args : cases) {
    const auto r = e2e::wecom(home.path(), args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    // The first argument is echoed verbatim between the quotes, whatever it holds.
    EXPECT_EQ(r.err, "tolva-wecom: unknown action '" + args[0] + k_unknown_tail)
        << testing::PrintToString(args);
  }
}

// A flag or a "--" in place of the text or the userid does not make up for the missing argument;
// all four forms give the same usage line.
TEST(Entry, SendWithoutUserAndTextIsAUsageError) {
  e2e::TempDir home;
  const std::vector<std::vector<std::string>> cases = {
      {"send"}, {"send", "zhangsan"}, {"send", "zhangsan", "--json"}, {"send", "--", "x"}};
  for (const auto& args : cases) {
    const auto r = e2e::wecom(home.path(), args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tolva-wecom: usage: wecom send <userid> \"<text>\"\n");
  }
}

// Three invalid forms: a lone invalid byte, a multibyte sequence cut short at the end, and a
// three-byte sequence that strict UTF-8 rejects. The check runs before help handling, since "help"
// with a bad trailing argument still fails.
TEST(Entry, ArgumentThatIsNotUtf8IsAnOrderlyError) {
  e2e::TempDir home;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"\xff"}, {"help", "caf\xc3"}, {"send", "u", "\xed\xa0\x80"}}) {
    const auto r = e2e::wecom(home.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the prefix and suffix are pinned, because the quoted rendering of the bad bytes is left
    // to the binary.
    EXPECT_TRUE(r.err.starts_with("tolva-wecom: argument \"")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\" is not valid UTF-8 text\n")) << r.err;
    // A single newline proves the quoted bytes add no line break to the error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(Entry, AnyLogLevelSettingStartsCleanly) {
  // No start-up step logs at any level, and no value of the two variables
  // (unusable ones included) is reported or stops the program.
  e2e::TempDir home;
  // The values cover case variants, an unknown level word, an empty value, invalid UTF-8, a
  // per-logger spec and malformed syntax, alone and combined with SPDLOG_LEVEL.
  const std::vector<e2e::Env> envs = {
      {{"TOLVA_WECOM_LOG", "trace"}},
      {{"TOLVA_WECOM_LOG", "Debug"}},
      {{"TOLVA_WECOM_LOG", "off"}},
      {{"TOLVA_WECOM_LOG", "verbose"}, {"SPDLOG_LEVEL", "trace"}},
      {{"TOLVA_WECOM_LOG", ""}},
      {{"TOLVA_WECOM_LOG", "\xff"}, {"SPDLOG_LEVEL", "info"}},
      {{"SPDLOG_LEVEL", "tolva_wecom=debug"}},
      {{"SPDLOG_LEVEL", "garbage,,=="}},
  };
  for (const auto& env : envs) {
    const auto r = e2e::wecom(home.path(), {"--describe"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("wecom — "));
    EXPECT_EQ(r.err, "");
    // The failing path is checked under the same settings, so an error exit also adds nothing to
    // stderr beyond its one line.
    const auto bad = e2e::wecom(home.path(), {"nope"}, env);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "tolva-wecom: unknown action 'nope" + k_unknown_tail);
  }
}

TEST(Entry, BrokenSecretsConfigurationIsSilent) {
  e2e::TempDir home;
  const auto fleet = home.path() / "fleet";
  // Malformed JSON, a wrong-typed env_file, a missing file and a tilde path; each one must leave
  // --describe at status 0 with an empty stderr.
  const std::vector<std::pair<std::string, std::string>> configs = {
      {"config/secrets.json", "{not json"},
      {"config/secrets.json", R"({"env_file": 5})"},
      {"config/secrets.json", R"({"env_file": "/nonexistent/x.env"})"},
      {"config/secrets.json", R"({"env_file": "~/x.env"})"},
  };
  // An env file full of malformed lines plus a log-level entry sits under the temporary home's
  // user directory, so reading it through the tilde path must stay silent too.
  e2e::write_file(home.path() / "user" / "x.env",
                  "BAD LINE\n=\nexport\tX=1\nTOLVA_WECOM_LOG=trace\n");
  for (const auto& [rel, content] : configs) {
    // The same file is overwritten for each case, and the binary runs once per content.
    e2e::write_file(fleet / rel, content);
    const auto r = e2e::wecom(home.path(), {"--describe"});
    EXPECT_EQ(r.status, 0) << content;
    EXPECT_EQ(r.err, "") << content;
  }
  std::filesystem::remove(fleet / "config" / "secrets.json");
  // A directory where the secrets file should be cannot be read as a file; the only stderr output
  // must still be the usual unknown-action line.
  std::filesystem::create_directories(fleet / "config" / "secrets.json");  // a directory
  const auto r = e2e::wecom(home.path(), {"nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tolva-wecom: unknown action 'nope" + k_unknown_tail);
}

TEST(Entry, NeitherHomeVariableStillStarts) {
  // The environment is passed empty, so neither HOME nor TOLVA_HOME is set. --describe needs no
  // fleet home, unlike inbox, which refuses in that case.
  const auto r = e2e::run(e2e::binary(), {"--describe"}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}
