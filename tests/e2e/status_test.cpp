// `status` end to end: the report in both forms against a fake WeCom API.
#include <gtest/gtest.h>

#include "outbound_support.hpp"

namespace fs = std::filesystem;
using outbound::expect_clean;

namespace {

const std::string k_empty_allow = "allow   (empty — nobody may reach the fleet over WeCom)\n";

// All five credentials in the environment.
e2e::Env full_env(const std::string& base) {
  e2e::Env env = outbound::env_for(base);
  // These add the two callback credentials on top of env_for(base). A test that needs one absent
  // overwrites it with std::nullopt afterwards.
  env["WECOM_CALLBACK_TOKEN"] = outbound::k_callback_token;
  env["WECOM_ENCODING_AES_KEY"] = outbound::k_aes_key;
  return env;
}

// Each call is a separate process run, so tests call it twice to compare the text and --json forms
// of the same state.
e2e::Result status(const e2e::TempDir& home, const e2e::Env& env, bool json) {
  std::vector<std::string> args{"status"};
  if (json) args.push_back("--json");
  auto r = e2e::wecom(home.path(), args, env);
  // Every run goes through expect_clean before its output is compared.
  expect_clean(r, home.path());
  // stderr goes through without_log before tests compare it with "". A WARN line still reaches the
  // malformed-allowlist test after this step.
  r.err = outbound::without_log(r.err);
  return r;
}

std::string store_path(const e2e::TempDir& home) {
  // This lies under TOLVA_HOME, which wecom() sets to home/fleet.
  return (home.path() / "fleet" / "var" / "wecom" / "messages.db").string();
}

// The lengths match the text report's "(N chars)" column for the same five credentials, in the
// same order.
const std::string k_env_creds_json =
    R"("credentials":[{"name":"WECOM_CORP_ID","source":"env","length":11},)"
    R"({"name":"WECOM_AGENT_ID","source":"env","length":7},)"
    R"({"name":"WECOM_APP_SECRET","source":"env","length":17},)"
    R"({"name":"WECOM_CALLBACK_TOKEN","source":"env","length":12},)"
    R"({"name":"WECOM_ENCODING_AES_KEY","source":"env","length":43}])";

}  // namespace

TEST(Status, ReadyWithEveryCredentialInTheEnvironment) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  auto env = full_env(fake.base());
  // The padded value is 14 bytes ("  ww-corp-e2e\t"), but the report gives 11, the length of
  // ww-corp-e2e after trimming.
  env["WECOM_CORP_ID"] = "  " + outbound::k_corp + "\t";  // the length is of the trimmed value
  const auto text = status(home, env, false);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "app     app alive (corp ww-corp-e2e)\n"
            "cred    WECOM_CORP_ID            env (11 chars)\n"
            "cred    WECOM_AGENT_ID           env (7 chars)\n"
            "cred    WECOM_APP_SECRET         env (17 chars)\n"
            "cred    WECOM_CALLBACK_TOKEN     env (12 chars)\n"
            "cred    WECOM_ENCODING_AES_KEY   env (43 chars)\n" +
                k_empty_allow);
  EXPECT_EQ(text.err, "");

  const auto json = status(home, env, true);
  EXPECT_EQ(json.status, 0);
  // The detail string in the JSON is the same as the text form's "app" line after its label.
  EXPECT_EQ(json.out, R"j({"ready":true,"detail":"app alive (corp ww-corp-e2e)",)j" +
                          k_env_creds_json + R"(,"allowed":[],"store":")" + store_path(home) +
                          "\"}\n");
  // status only prints the store path; it does not create the database file.
  EXPECT_FALSE(fs::exists(store_path(home)));  // reported, not created
  const auto reqs = fake.requests();
  // The text run and the JSON run each fetch a token once, so two runs make exactly two requests.
  ASSERT_EQ(reqs.size(), 2u);  // one gettoken per run, nothing else
  EXPECT_EQ(reqs[0].path, e2e::k_gettoken);
}

TEST(Status, MissingSecretIsNotReady) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  auto env = full_env(fake.base());
  // nullopt leaves the variable unset in the child, rather than set to an empty value.
  env["WECOM_APP_SECRET"] = std::nullopt;
  const std::string missing =
      "no wecom-app-secret — set $WECOM_APP_SECRET or store `wecom-app-secret` (admin console → "
      "应用管理 → the app → Secret)";
  const auto text = status(home, env, false);
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err, "");  // not ready is a report, not an error
  EXPECT_EQ(text.out,
            "app     NOT READY\n"
            "        " +
                missing +
                "\n"
                "cred    WECOM_CORP_ID            env (11 chars)\n"
                "cred    WECOM_AGENT_ID           env (7 chars)\n"
                "cred    WECOM_APP_SECRET         MISSING\n"
                "cred    WECOM_CALLBACK_TOKEN     env (12 chars)\n"
                "cred    WECOM_ENCODING_AES_KEY   env (43 chars)\n" +
                k_empty_allow);
  const auto json = status(home, env, true);
  EXPECT_EQ(json.status, 1);
  // A missing credential still appears in the list, with source "missing" and length 0.
  EXPECT_EQ(json.out, R"({"ready":false,"detail":")" + missing +
                          R"(","credentials":[{"name":"WECOM_CORP_ID","source":"env","length":11},)"
                          R"({"name":"WECOM_AGENT_ID","source":"env","length":7},)"
                          R"({"name":"WECOM_APP_SECRET","source":"missing","length":0},)"
                          R"({"name":"WECOM_CALLBACK_TOKEN","source":"env","length":12},)"
                          R"({"name":"WECOM_ENCODING_AES_KEY","source":"env","length":43}],)"
                          R"("allowed":[],"store":")" +
                          store_path(home) + "\"}\n");
  // No request reaches the server, because the missing credential is detected before any network
  // call.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(Status, NonNumericAgentIdIsNotReadyButPresent) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  auto env = full_env(fake.base());
  // The value is kept and measured ("10x" is 3 chars), but readiness fails on the numeric check
  // before any request is made.
  env["WECOM_AGENT_ID"] = "10x";
  const auto text = status(home, env, false);
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out,
            "app     NOT READY\n"
            "        $WECOM_AGENT_ID must be the numeric AgentId, got \"10x\"\n"
            "cred    WECOM_CORP_ID            env (11 chars)\n"
            "cred    WECOM_AGENT_ID           env (3 chars)\n"
            "cred    WECOM_APP_SECRET         env (17 chars)\n"
            "cred    WECOM_CALLBACK_TOKEN     env (12 chars)\n"
            "cred    WECOM_ENCODING_AES_KEY   env (43 chars)\n" +
                k_empty_allow);
  const auto json = status(home, env, true);
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(json.out.starts_with(
      R"({"ready":false,"detail":"$WECOM_AGENT_ID must be the numeric AgentId, got \"10x\"",)"))
      << json.out;
  EXPECT_TRUE(fake.requests().empty());
}

TEST(Status, CredentialsFromTheSecretsToolAndAFilledAllowlist) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  // Either key of a credential may answer; the callback token is absent.
  e2e::fake_secrets(home.path(), {{"wecom-corp-id", outbound::k_corp},
                                  {"wecom-agent-id", outbound::k_agent},
                                  {"WECOM_APP_SECRET", outbound::k_secret},
                                  {"wecom-encoding-aes-key", outbound::k_aes_key}});
  // The senders are listed as zhangsan, lisi, a-very-long-userid-01, but both reports list them in
  // the reverse order, sorted by id.
  e2e::write_file(home.path() / "fleet" / "config" / "wecom-allow.json",
                  R"({"version":2,"senders":{"zhangsan":{"role":"owner","name":"张三"},)"
                  R"("lisi":{"role":"contact"},"a-very-long-userid-01":{"role":"trusted"}}})");
  // Only the API base and the log level are passed, so every credential must come from the secrets
  // tool.
  const e2e::Env env{{"TOLVA_WECOM_API_BASE", fake.base()}, {"TOLVA_WECOM_LOG", "trace"}};
  const auto text = status(home, env, false);
  EXPECT_EQ(text.status, 0) << text.err;
  // The role is padded to 11 columns and the id to 17. An id longer than that, like the
  // 21-character one, is followed by a single space. A sender with no name shows "—" in text and
  // null in JSON.
  EXPECT_EQ(text.out,
            "app     app alive (corp ww-corp-e2e)\n"
            "cred    WECOM_CORP_ID            secrets (11 chars)\n"
            "cred    WECOM_AGENT_ID           secrets (7 chars)\n"
            "cred    WECOM_APP_SECRET         secrets (17 chars)\n"
            "cred    WECOM_CALLBACK_TOKEN     MISSING\n"
            "cred    WECOM_ENCODING_AES_KEY   secrets (43 chars)\n"
            "allow   trusted    a-very-long-userid-01 —\n"
            "allow   contact    lisi             —\n"
            "allow   owner      zhangsan         张三\n");
  const auto json = status(home, env, true);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, R"j({"ready":true,"detail":"app alive (corp ww-corp-e2e)",)j"
                      R"("credentials":[{"name":"WECOM_CORP_ID","source":"secrets","length":11},)"
                      R"({"name":"WECOM_AGENT_ID","source":"secrets","length":7},)"
                      R"({"name":"WECOM_APP_SECRET","source":"secrets","length":17},)"
                      R"({"name":"WECOM_CALLBACK_TOKEN","source":"missing","length":0},)"
                      R"({"name":"WECOM_ENCODING_AES_KEY","source":"secrets","length":43}],)"
                      R"("allowed":[{"id":"a-very-long-userid-01","role":"trusted","name":null},)"
                      R"({"id":"lisi","role":"contact","name":null},)"
                      R"({"id":"zhangsan","role":"owner","name":"张三"}],)"
                      R"("store":")" +
                          store_path(home) + "\"}\n");
}

TEST(Status, RefusedCredentialsAreNotReady) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  // An HTTP 200 whose body carries a nonzero errcode is still reported as refused, with the code
  // and errmsg shown.
  fake.script(e2e::k_gettoken, {200, R"({"errcode":40001,"errmsg":"invalid credential"})"});
  const auto text = status(home, full_env(fake.base()), false);
  EXPECT_EQ(text.status, 1);
  EXPECT_TRUE(
      text.out.starts_with("app     NOT READY\n"
                           "        auth: credentials refused (40001): invalid credential\n"
                           "cred    WECOM_CORP_ID            env (11 chars)\n"))
      << text.out;
  EXPECT_EQ(text.err, "");
}

TEST(Status, MalformedAllowlistWarnsAndShowsEmpty) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  // A config file that does not parse is warned about on stderr. It leaves the allowlist empty,
  // and the exit code stays 0.
  e2e::write_file(home.path() / "fleet" / "config" / "wecom-allow.json", "{not json");
  const auto text = status(home, full_env(fake.base()), false);
  EXPECT_EQ(text.status, 0);
  EXPECT_TRUE(text.out.ends_with(k_empty_allow)) << text.out;
  EXPECT_NE(text.err.find("[WARN tolva_wecom] "), std::string::npos) << text.err;
  const auto json = status(home, full_env(fake.base()), true);
  EXPECT_NE(json.out.find(R"("allowed":[],)"), std::string::npos) << json.out;
}

TEST(Status, NoFleetHomeIsAnErrorWithNoReport) {
  e2e::FakeWecom fake;
  e2e::Env env = full_env(fake.base());
  env["HOME"] = std::nullopt;
  env["TOLVA_HOME"] = std::nullopt;
  // This calls run directly, with no TempDir, so neither home variable reaches the child.
  const auto r = e2e::run(e2e::binary(), {"status"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("tolva-wecom: no $TOLVA_HOME and no $HOME"), std::string::npos) << r.err;
  // The error path must not echo any credential value to stderr.
  outbound::expect_no_secrets("stderr", r.err);
}
