/*
 * Tests credential resolution. resolve_cred reads the credential's environment variable first,
 * then asks a secrets lookup for each of its keys in order. It trims surrounding whitespace, skips
 * blank answers, and records which step answered in the source string ("env:" or "secrets:" plus
 * the name). The table tests inject the lookups as functions. The SecretsCli tests place a /bin/sh
 * script at $HOME/.local/bin/secrets and check how secrets_cli runs it: the arguments, the exit
 * status, signals, stdin, large output, invalid UTF-8, and that no child process is left unreaped.
 */
#include "creds.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "e2e.hpp"
#include "env_guard.hpp"

namespace fs = std::filesystem;
using wecom::ResolvedCred;

namespace {

// Equal when both are empty, or when both hold the same value and the same source.
bool operator_eq(const std::optional<ResolvedCred>& a, const std::optional<ResolvedCred>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->value == b->value && a->source == b->source);
}

std::string show(const std::optional<ResolvedCred>& r) {
  return r ? r->value + " from " + r->source : "nothing";
}

using Answers = std::map<std::string, std::string, std::less<>>;

// Builds a Lookup from a fixed map. When asked is given, every queried key is appended in order,
// so a test can see which keys were tried, or that none were.
wecom::Lookup fake(const Answers& answers, std::vector<std::string>* asked = nullptr) {
  return [answers, asked](std::string_view key) -> std::optional<std::string> {
    if (asked) asked->emplace_back(key);
    const auto it = answers.find(key);
    if (it == answers.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

// Row by row: an environment value wins and is trimmed. An all-whitespace environment value falls
// through to the tool. A blank answer for the first key moves on to the next. When every source is
// empty or blank, the result is nothing.
TEST(ResolveCred, EnvironmentFirstThenEachKey) {
  const auto& cred = wecom::k_agent_id;
  struct Case {
    Answers env, tool;
    std::optional<ResolvedCred> want;
  } const cases[] = {
      {{{"WECOM_AGENT_ID", " 1000002\n"}},
       {{"wecom-agent-id", "9"}},
       ResolvedCred{"1000002", "env:WECOM_AGENT_ID"}},
      {{{"WECOM_AGENT_ID", " \t\n"}},
       {{"wecom-agent-id", "7\n"}},
       ResolvedCred{"7", "secrets:wecom-agent-id"}},
      {{}, {{"WECOM_AGENT_ID", "8"}}, ResolvedCred{"8", "secrets:WECOM_AGENT_ID"}},
      {{},
       {{"wecom-agent-id", "\n"}, {"WECOM_AGENT_ID", "8"}},
       ResolvedCred{"8", "secrets:WECOM_AGENT_ID"}},
      {{{"WECOM_AGENT_ID", ""}}, {{"wecom-agent-id", "  "}}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = wecom::resolve_cred(cred.env, cred.keys, fake(c.env), fake(c.tool));
    EXPECT_TRUE(operator_eq(got, c.want)) << show(got) << " want " << show(c.want);
  }
}

// Once the environment answers, the tool is never called. When it does not answer, the recorded
// keys show the lowercase key is asked before the variable name.
TEST(ResolveCred, ExportedValueNeverAsksTheTool) {
  std::vector<std::string> asked;
  const auto got = wecom::resolve_cred("WECOM_CORP_ID", wecom::k_corp_id.keys,
                                       fake({{"WECOM_CORP_ID", "ww1"}}), fake({}, &asked));
  ASSERT_TRUE(got);
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(
      wecom::resolve_cred("WECOM_CORP_ID", wecom::k_corp_id.keys, fake({}), fake({}, &asked)));
  EXPECT_EQ(asked, (std::vector<std::string>{"wecom-corp-id", "WECOM_CORP_ID"}));
}

// Also pins the order of k_creds by their environment variable names.
TEST(ResolveCred, MissingMessage) {
  EXPECT_EQ(wecom::missing_cred_message(wecom::k_corp_id),
            "no wecom-corp-id — set $WECOM_CORP_ID or store `wecom-corp-id` "
            "(admin console → 我的企业 → 企业ID)");
  EXPECT_EQ(wecom::missing_cred_message(wecom::k_encoding_aes_key),
            "no wecom-encoding-aes-key — set $WECOM_ENCODING_AES_KEY or store "
            "`wecom-encoding-aes-key` (the app's 接收消息 settings → EncodingAESKey)");
  std::vector<std::string_view> envs;
  for (const auto& c : wecom::k_creds) envs.push_back(c.env);
  EXPECT_EQ(envs,
            (std::vector<std::string_view>{"WECOM_CORP_ID", "WECOM_AGENT_ID", "WECOM_APP_SECRET",
                                           "WECOM_CALLBACK_TOKEN", "WECOM_ENCODING_AES_KEY"}));
}

// env_lookup returns the raw value without trimming. An unset variable and a value that is not
// valid UTF-8 both give nothing.
TEST(EnvLookup, UnsetAndNonUtf8AreNothing) {
  e2e::EnvGuard env;
  env.set("TT_CRED", " v ").set("TT_BAD", "\xff").unset("TT_NONE");
  EXPECT_EQ(wecom::env_lookup("TT_CRED"), " v ");
  EXPECT_EQ(wecom::env_lookup("TT_BAD"), std::nullopt);
  EXPECT_EQ(wecom::env_lookup("TT_NONE"), std::nullopt);
}

namespace {

// A HOME with a secrets tool whose body is `script` (a /bin/sh script that
// sees the arguments "get" and the key).
struct ToolHome {
  e2e::TempDir dir;
  e2e::EnvGuard env;
  fs::path home() const { return dir.path() / "home"; }
  fs::path tool() const { return home() / ".local" / "bin" / "secrets"; }
  // Writes the script behind a shebang with the given mode, then points HOME at the temporary
  // home. env is declared after dir, so it is destroyed first.
  explicit ToolHome(const std::string& script, unsigned mode = 0755) {
    e2e::write_file(tool(), "#!/bin/sh\n" + script, mode);
    env.set("HOME", home().string());
  }
};

// True only when this process has no children at all. waitpid(-1, …, WNOHANG) returns 0 for a
// child still running and a pid for an unreaped one, so only the ECHILD failure means secrets_cli
// reaped everything it spawned.
bool no_children_left() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace

TEST(SecretsCli, SecondKeyAnswers) {
  // The script exits 9 unless it gets exactly "get" and one key. It logs each key to $HOME/asked
  // and answers only for the second key, so the result proves the first key was tried and refused.
  ToolHome t(R"([ "$#" = 2 ] && [ "$1" = get ] || exit 9
echo "$2" >> "$HOME/asked"
[ "$2" = WECOM_APP_SECRET ] && { echo "  s3cret  "; exit 0; }
exit 1
)");
  // Unset so the environment step cannot answer and the tool must be asked.
  t.env.unset("WECOM_APP_SECRET");
  const auto got = wecom::resolve_cred(wecom::k_app_secret.env, wecom::k_app_secret.keys);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, "s3cret");
  EXPECT_EQ(got->source, "secrets:WECOM_APP_SECRET");
  EXPECT_EQ(e2e::read_file(t.home() / "asked"), "wecom-app-secret\nWECOM_APP_SECRET\n");
  EXPECT_TRUE(no_children_left());
}

// Non-zero exit and death by signal discard output, and blank output counts as no answer. Invalid
// bytes become U+FFFD and stderr is ignored. In the last row the script echoes its key argument
// back verbatim. A matching result with no "pwned" file shows the key arrived as one argument,
// with no shell expansion.
TEST(SecretsCli, Answers) {
  struct Case {
    std::string what, script;
    std::optional<std::string> want;
  } const cases[] = {
      {"plain", "echo value", "value"},
      {"failing status discards output", "echo value; exit 3", std::nullopt},
      {"killed by a signal", "echo value; kill -9 $$", std::nullopt},
      {"only a newline", "echo", std::nullopt},
      {"only whitespace", "printf ' \\t\\n\\n'", std::nullopt},
      {"invalid utf-8 replaced", "printf 'a\\377b\\n'", "a\uFFFDb"},
      {"stderr not used", "echo noise >&2; echo v", "v"},
      {"stdin is closed", "if read x; then echo \"read:$x\"; else echo eof; fi", "eof"},
      {"multi-line output kept whole", "printf 'a\\nb\\n'", "a\nb"},
      {"no shell between us and the key", "printf '%s' \"$2\"", "$(touch pwned); `x` *"},
  };
  // Our own stdin holds data; the tool must not see it.
  int p[2];
  // Puts "leak\n" on this process's fd 0. The "stdin is closed" row expects eof, so the tool must
  // not inherit this stdin. saved_stdin puts the original back after the loop.
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "leak\n", 5), 5);
  close(p[1]);
  const int saved_stdin = dup(0);
  dup2(p[0], 0);
  close(p[0]);
  for (const auto& c : cases) {
    ToolHome t(c.script);
    EXPECT_EQ(wecom::secrets_cli("$(touch pwned); `x` *"), c.want) << c.what;
    EXPECT_FALSE(fs::exists("pwned"));
  }
  dup2(saved_stdin, 0);
  close(saved_stdin);
  EXPECT_TRUE(no_children_left());
}

TEST(SecretsCli, OutputLargerThanAPipeBuffer) {
  // Output of 300000 bytes cannot fit in a pipe at once. A reader that waited for the child to
  // exit before draining the pipe would block for ever here.
  ToolHome t("head -c 300000 /dev/zero | tr '\\0' k; echo");
  const auto got = wecom::secrets_cli("big");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string(300000, 'k'));
  EXPECT_TRUE(no_children_left());
}

TEST(SecretsCli, ToolThatCannotStartIsNoAnswer) {
  {
    // A tool that is not executable, and one that no longer exists, both give nothing instead of
    // an error.
    ToolHome t("echo v\n", 0644);  // not executable
    EXPECT_EQ(wecom::secrets_cli("k"), std::nullopt);
  }
  ToolHome t("echo v\n");
  fs::remove(t.tool());
  EXPECT_EQ(wecom::secrets_cli("k"), std::nullopt);
  EXPECT_TRUE(no_children_left());
}

TEST(SecretsCli, UnusableHomeRunsNoProcess) {
  // Tools that leave a marker wherever a careless lookup might find one: on
  // PATH, relative to the working directory, and under a HOME that is not
  // valid text.
  e2e::TempDir dir;
  // Every copy of the script touches the same marker, so any run of any copy is detected.
  const fs::path marker = dir.path() / "ran";
  const std::string script = "#!/bin/sh\ntouch '" + marker.string() + "'\necho v\n";
  // One copy is on PATH, one under the working directory's .local/bin, and one under a HOME path
  // that is not valid UTF-8.
  e2e::write_file(dir.path() / "bin" / "secrets", script, 0755);
  e2e::write_file(dir.path() / ".local" / "bin" / "secrets", script, 0755);
  const std::string raw_home = dir.path().string() + "/h\xff";
  e2e::write_file(fs::path(raw_home) / ".local" / "bin" / "secrets", script, 0755);

  e2e::CwdGuard cwd(dir.path());
  e2e::EnvGuard env;
  // PATH finds the marker tool first, and WECOM_CORP_ID is unset so resolve_cred must reach its
  // tool step.
  env.set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin").unset("WECOM_CORP_ID");
  // HOME is either unset or set to the non-UTF-8 path. In both cases no process may run, whether
  // the tool is asked directly or through resolve_cred.
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>(raw_home)}) {
    env.set("HOME", home);
    EXPECT_EQ(wecom::secrets_cli("wecom-corp-id"), std::nullopt);
    EXPECT_FALSE(wecom::resolve_cred(wecom::k_corp_id.env, wecom::k_corp_id.keys));
    EXPECT_FALSE(fs::exists(marker)) << (home ? "non-UTF-8 HOME" : "HOME unset");
  }
}
