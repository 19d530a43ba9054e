/*
 * Exercises the secrets configuration module at three levels: the line grammar of parse_env_file,
 * the JSON reader parse together with the config_path lookup order, and apply_to_process_env,
 * which uses both to fill process variables from an env file. The grammar and path tests call the
 * functions directly on strings and on environment settings. The apply tests write real files
 * under a temporary directory and steer the lookup to them through TOLVA_HOME,
 * TOLVA_SECRETS_CONFIG and HOME. They then read the variables back with getenv, and every change
 * to the environment goes through an e2e::EnvGuard.
 */
#include "config/secrets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e.hpp"
#include "env_guard.hpp"

namespace secrets = tolva_core::config::secrets;
namespace fs = std::filesystem;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each case pairs raw file text with the (name, value) pairs expected, in file order. The cases
// pin these rules: an optional leading export followed by spaces; whitespace trimmed around the
// line and around the name; everything after the first '=' kept verbatim, including quotes,
// backslashes, '#' and leading spaces; and names limited to ASCII letters, digits and underscore.
// A rejected line simply yields no pair.
TEST(EnvFile, LineGrammar) {
  struct Case {
    std::string text;
    Pairs want;
  } const cases[] = {
      {"A=1", {{"A", "1"}}},
      {"export A=1", {{"A", "1"}}},
      {"  export   A=1  ", {{"A", "1"}}},
      {"\t A=1 \t", {{"A", "1"}}},
      {"A = 1", {{"A", " 1"}}},  // space after "=" is part of the value
      {"A=", {{"A", ""}}},
      {"A=\"quoted value\"", {{"A", "\"quoted value\""}}},
      {"A='x'", {{"A", "'x'"}}},
      {"A=x\\ny", {{"A", "x\\ny"}}},  // escapes are not interpreted
      {"A=b=c", {{"A", "b=c"}}},
      {"A=x # not a comment", {{"A", "x # not a comment"}}},
      {"_a9=v", {{"_a9", "v"}}},
      {"9LIVES=v", {{"9LIVES", "v"}}},  // a leading digit is accepted
      {"# A=1", {}},
      {"   # A=1", {}},
      {"", {}},
      {"\n\n  \n", {}},
      {"BAD-NAME=1", {}},
      {"=1", {}},
      {"NOEQUALS", {}},
      {"export\tA=1", {}},  // a tab after export leaves "export\tA" as the name
      {"exportA=1", {{"exportA", "1"}}},
      {"export  =1", {}},
      {"A B=1", {}},
      {"Ä=1", {}},
      {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},  // both kept, in order; apply keeps the first
      {"\u3000A=1\u00a0", {{"A", "1"}}},       // Unicode whitespace is trimmed too
  };
  // Streaming c.text makes a failure name the case that broke.
  for (const auto& c : cases) EXPECT_EQ(secrets::parse_env_file(c.text), c.want) << c.text;
}

// One bad line must not discard the file. Each of the four malformed lines is skipped on its own,
// and A and B, on either side of them, still come through.
TEST(EnvFile, BadLinesAreSkippedAndTheRestStillCounts) {
  const std::string text =
      "A=1\n"
      "BAD-NAME=2\n"
      "=3\n"
      "no equals here\n"
      "export\tTAB=4\n"
      "B=5\n";
  EXPECT_EQ(secrets::parse_env_file(text), (Pairs{{"A", "1"}, {"B", "5"}}));
}

TEST(EnvFile, CrlfGivesTheSameAsLf) {
  const std::string lf = "export A=1\nB = two\n\n# c\nC=\"3\"\n";
  std::string crlf;
  // Turns every LF into CR LF, so line endings are the only difference between the two inputs.
  for (const char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(secrets::parse_env_file(crlf), secrets::parse_env_file(lf));
  // Pins the shared result so that both parses cannot agree on something wrong. B keeps the space
  // after '=', and C keeps its quotes.
  EXPECT_EQ(secrets::parse_env_file(lf), (Pairs{{"A", "1"}, {"B", " two"}, {"C", "\"3\""}}));
}

TEST(EnvFile, EveryPrefixParses) {
  const std::string text = "export A=1\r\n# x\nB = \"q\"\n\u3000C=é\nBAD-1=x\nD=\xff";
  // Cuts the text at every byte offset, including inside multibyte characters and before or after
  // the trailing invalid byte, so every truncated form is parsed.
  for (std::size_t n = 0; n <= text.size(); ++n) {
    const auto pairs = secrets::parse_env_file(std::string_view(text).substr(0, n));
    // Only the A, B, C and D lines can ever yield a pair, so four is the ceiling. A throw or crash
    // on any prefix would also fail here.
    EXPECT_LE(pairs.size(), 4u);
  }
}

TEST(SecretsConfig, ParseReadsOnlyAStringEnvFile) {
  e2e::EnvGuard env;
  // HOME is fixed so the "~/" case has a known result, /home/op/fleet.env.
  env.set("HOME", "/home/op");
  struct Case {
    std::string text;
    std::optional<fs::path> want;
  } const cases[] = {
      {R"({"env_file": "/etc/fleet.env"})", fs::path("/etc/fleet.env")},
      {R"({"env_file": "  rel/fleet.env \n"})", fs::path("rel/fleet.env")},
      {R"({"env_file": "~/fleet.env"})", fs::path("/home/op/fleet.env")},
      {R"({"env_file": "~"})", fs::path("~")},
      {R"({"env_file": "~op/fleet.env"})", fs::path("~op/fleet.env")},
      {R"({"other": 1, "env_file": "x.env", "more": [true]})", fs::path("x.env")},
      {R"({"env_file": 3})", std::nullopt},
      {R"({"env_file": null})", std::nullopt},
      {R"({"env_file": "   "})", std::nullopt},
      {R"({"env_file": ""})", std::nullopt},
      {R"({"nested": {"env_file": "x"}})", std::nullopt},
      {R"(["env_file", "x"])", std::nullopt},
      {R"("x.env")", std::nullopt},
      {R"({"env_file": "x.env")", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  // Only a top-level string env_file counts, trimmed of whitespace including a newline. A bare "~"
  // and "~op/" stay literal, and only "~/" is expanded. Non-strings, blank strings, nested keys,
  // non-objects and malformed or empty JSON all give nullopt.
  for (const auto& c : cases) EXPECT_EQ(secrets::parse(c.text), c.want) << c.text;
}

TEST(SecretsConfig, TildeWithoutHomeIsLiteral) {
  e2e::EnvGuard env;
  env.unset("HOME");
  // With HOME unset, "~/" cannot be expanded, so the path comes back as written rather than
  // failing.
  EXPECT_EQ(secrets::parse(R"({"env_file": "~/fleet.env"})"), fs::path("~/fleet.env"));
}

// A nullopt field means the variable is unset. A non-empty TOLVA_SECRETS_CONFIG is used as is.
// Otherwise a non-empty TOLVA_HOME gives <TOLVA_HOME>/config/secrets.json. Otherwise a set HOME
// gives <HOME>/.tolva/config/secrets.json, even when HOME is empty, which yields a relative path.
// Empty counts as unset for the first two variables only, and with none usable the result is
// nullopt.
TEST(SecretsConfig, PathPrecedence) {
  struct Case {
    std::optional<std::string> config, tolva_home, home;
    std::optional<fs::path> want;
  } const cases[] = {
      {"/c/s.json", "/t", "/h", fs::path("/c/s.json")},
      {"rel.json", std::nullopt, std::nullopt, fs::path("rel.json")},
      {"", "/t", "/h", fs::path("/t/config/secrets.json")},
      {std::nullopt, "/t", "/h", fs::path("/t/config/secrets.json")},
      {std::nullopt, "", "/h", fs::path("/h/.tolva/config/secrets.json")},
      {std::nullopt, std::nullopt, "/h", fs::path("/h/.tolva/config/secrets.json")},
      {std::nullopt, std::nullopt, "", fs::path(".tolva/config/secrets.json")},
      {"", "", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    e2e::EnvGuard env;
    env.set("TOLVA_SECRETS_CONFIG", c.config).set("TOLVA_HOME", c.tolva_home).set("HOME", c.home);
    // A '-' in the message marks an unset variable.
    EXPECT_EQ(secrets::config_path(), c.want)
        << c.config.value_or("-") << " " << c.tolva_home.value_or("-") << " "
        << c.home.value_or("-");
  }
}

namespace {

// A temporary tool home with a secrets config naming `env_file`, and the
// process pointed at it through TOLVA_HOME.
struct ToolHome {
  e2e::TempDir dir;
  e2e::EnvGuard env;
  // Writes the env text to fleet.env, then a secrets.json naming that file's full path, so the
  // TOLVA_HOME branch of config_path leads to it. TOLVA_SECRETS_CONFIG is unset because it would
  // take precedence over TOLVA_HOME.
  explicit ToolHome(const std::string& env_text) {
    const fs::path env_file = dir.path() / "fleet.env";
    e2e::write_file(env_file, env_text);
    e2e::write_file(dir.path() / "config" / "secrets.json",
                    R"({"env_file": ")" + env_file.string() + R"("})");
    env.unset("TOLVA_SECRETS_CONFIG").set("TOLVA_HOME", dir.path().string());
  }
};

// Keeps an unset variable (nullopt) apart from one set to the empty string, which the apply tests
// must tell apart.
std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

// The file defines all five names, but only those unset in the process are filled in. TT_SET keeps
// its value, and TT_EMPTY_SET shows that a variable set to empty still counts as set. Of the
// duplicate TT_TWICE lines the first wins. The bad-name line does not stop the lines after it, and
// the CR is stripped while the leading space of " spaced" is kept.
TEST(ApplyToProcessEnv, AddsOnlyVariablesNotAlreadySet) {
  ToolHome home(
      "export TT_NEW=from file\n"
      "TT_EMPTY_SET=from file\n"
      "TT_SET=from file\n"
      "TT_TWICE=first\n"
      "bad-name=x\n"
      "TT_TWICE=second\n"
      "TT_AFTER_BAD= spaced\r\n");
  home.env.set("TT_EMPTY_SET", "")
      .set("TT_SET", "mine")
      .unset("TT_NEW")
      .unset("TT_TWICE")
      .unset("TT_AFTER_BAD");
  secrets::apply_to_process_env();
  EXPECT_EQ(getenv_opt("TT_NEW"), "from file");
  EXPECT_EQ(getenv_opt("TT_EMPTY_SET"), "");
  EXPECT_EQ(getenv_opt("TT_SET"), "mine");
  EXPECT_EQ(getenv_opt("TT_TWICE"), "first");
  EXPECT_EQ(getenv_opt("TT_AFTER_BAD"), " spaced");
}

TEST(ApplyToProcessEnv, ValueWithNulIsSkipped) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL in the std::string, where a plain literal would end at it.
  // A value holding NUL cannot become a C environment string, so only that pair is skipped and
  // TT_NEXT still applies.
  ToolHome home("TT_NUL=a\0b\nTT_NEXT=ok\n"s);
  home.env.unset("TT_NUL").unset("TT_NEXT");
  secrets::apply_to_process_env();
  EXPECT_EQ(getenv_opt("TT_NUL"), std::nullopt);
  EXPECT_EQ(getenv_opt("TT_NEXT"), "ok");
}

// Unlike a bad line, one non-UTF-8 byte drops the whole file, so even the valid TT_A line before
// it is not applied.
TEST(ApplyToProcessEnv, EnvFileThatIsNotUtf8IsIgnoredWhole) {
  ToolHome home("TT_A=1\nTT_B=\xff\n");
  home.env.unset("TT_A").unset("TT_B");
  secrets::apply_to_process_env();
  EXPECT_EQ(getenv_opt("TT_A"), std::nullopt);
  EXPECT_EQ(getenv_opt("TT_B"), std::nullopt);
}

// TOLVA_SECRETS_CONFIG wins over TOLVA_HOME, which points at a directory that does not exist. The
// "~/" in the env_file is expanded against HOME, so TT_TILDE appears only if both the precedence
// rule and the tilde rule hold.
TEST(ApplyToProcessEnv, ExplicitConfigAndTildeEnvFile) {
  e2e::TempDir dir;
  e2e::EnvGuard env;
  e2e::write_file(dir.path() / "home" / "secrets.env", "TT_TILDE=yes\n");
  e2e::write_file(dir.path() / "elsewhere.json", R"({"env_file": "~/secrets.env"})");
  env.set("HOME", (dir.path() / "home").string())
      .set("TOLVA_SECRETS_CONFIG", (dir.path() / "elsewhere.json").string())
      .set("TOLVA_HOME", (dir.path() / "unused").string())
      .unset("TT_TILDE");
  secrets::apply_to_process_env();
  EXPECT_EQ(getenv_opt("TT_TILDE"), "yes");
}

// Each case leaves apply either without a usable config or without a readable env file: no config,
// bad JSON, a non-string env_file, a missing env file, a directory in its place, or a config that
// names the good env file but holds a non-UTF-8 byte. TT_BROKEN must stay unset in every case.
TEST(ApplyToProcessEnv, BrokenConfigurationsChangeNothing) {
  e2e::TempDir dir;
  e2e::write_file(dir.path() / "a.env", "TT_BROKEN=1\n");
  const std::string good_env = (dir.path() / "a.env").string();
  struct Case {
    std::string what;
    std::optional<std::string> config;  // nullopt: no config file at all
  } const cases[] = {
      {"missing config", std::nullopt},
      {"invalid json", "{"},
      {"number env_file", R"({"env_file": 1})"},
      {"missing env file", R"({"env_file": ")" + (dir.path() / "none.env").string() + R"("})"},
      {"env file is a directory", R"({"env_file": ")" + dir.path().string() + R"("})"},
      {"config not utf-8", "{\"env_file\": \"" + good_env + "\", \"x\": \"\xff\"}"},
  };
  for (const auto& c : cases) {
    e2e::EnvGuard env;
    const fs::path config = dir.path() / "secrets.json";
    // The same secrets.json path is reused across cases, so it is removed first. Otherwise the
    // "missing config" case would find the file left by an earlier case.
    fs::remove(config);
    if (c.config) e2e::write_file(config, *c.config);
    env.set("TOLVA_SECRETS_CONFIG", config.string()).unset("TT_BROKEN");
    secrets::apply_to_process_env();
    EXPECT_EQ(getenv_opt("TT_BROKEN"), std::nullopt) << c.what;
  }
}
