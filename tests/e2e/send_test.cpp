// `send` end to end: the real binary against a fake WeCom API on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "disclose.hpp"
#include "outbound_support.hpp"

namespace fs = std::filesystem;
using outbound::env_for;
using outbound::expect_clean;
using outbound::stored_rows;

namespace {

// The disclosure as a std::string, so expected contents can be built as disclosure + "\n\n" +
// text.
const std::string k_disclosure(comms_adapter::disclose::k_disclosure);
// Printed on standard error whenever `send` prepends the disclosure.
const std::string k_notice = "disclosure prepended (first contact in 24h)\n";

fs::path ledger_file(const e2e::TempDir& home) {
  return home.path() / "fleet" / "config" / "disclosures.json";
}

// A ledger in which `user` was last disclosed `age` seconds ago.
void disclosed_ago(const e2e::TempDir& home, const std::string& user, long long age) {
  // Replaces any existing ledger with one entry "wecom:<user>" whose timestamp is `age` seconds
  // before now. For example, age 86401 puts the entry just over a day in the past.
  e2e::write_file(ledger_file(home), R"({"last":{"wecom:)" + user + R"(":)" +
                                         std::to_string(outbound::now_secs() - age) + "}}");
}

// `extra` overrides entries of the standard environment, or removes them with std::nullopt. The
// leak check runs before log lines are stripped from `err`.
e2e::Result send(const e2e::TempDir& home, const e2e::FakeWecom& fake,
                 const std::vector<std::string>& args, e2e::Env extra = {}) {
  e2e::Env env = env_for(fake.base());
  for (auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> full{"send"};
  full.insert(full.end(), args.begin(), args.end());
  auto r = e2e::wecom(home.path(), full, env);
  expect_clean(r, home.path());
  r.err = outbound::without_log(r.err);  // the checks below are about the program's own lines
  return r;
}

// The stored messages as `recent --all --json` reads them back.
std::vector<nlohmann::json> recent_all(const e2e::TempDir& home) {
  // An empty extra environment keeps the base e2e environment, so this reads the same fleet home
  // that `send` wrote to.
  const auto r = e2e::wecom(home.path(), {"recent", "--all", "--json"}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_clean(r, home.path());
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  // Splits stdout at "\n". When no newline is left, find returns npos, substr takes the rest, and
  // `start` jumps to the end. Empty output yields no lines.
  while (start < r.out.size()) {
    const auto end = r.out.find('\n', start);
    // A line that is not JSON becomes a discarded value, so the field checks that follow fail
    // instead of throwing.
    lines.push_back(nlohmann::json::parse(r.out.substr(start, end - start), nullptr, false));
    start = end == std::string::npos ? r.out.size() : end + 1;
  }
  return lines;
}

// The one sent row as `recent` shows it.
void expect_recent_shows_sent(const e2e::TempDir& home, const std::string& body) {
  const auto lines = recent_all(home);
  ASSERT_EQ(lines.size(), 1u);
  const auto& m = lines[0];
  EXPECT_EQ(m["from"], outbound::k_corp);
  EXPECT_TRUE(m["display"].is_null());
  EXPECT_EQ(m["body"], body);
  EXPECT_EQ(m["from_me"], true);
  EXPECT_EQ(m["group"], false);
  // `at` is compared with the current time within 5 seconds, which allows for the time the run
  // takes.
  EXPECT_NEAR(m["at"].get<double>(), static_cast<double>(outbound::now_secs()), 5);
}

// The "content" of the JSON body of the n-th message/send request.
std::string content_of(const e2e::FakeWecom& fake, std::size_t n = 0) {
  const auto sends = fake.requests(e2e::k_message_send);
  // When fewer than n+1 sends were made, a marker string is returned instead of indexing past the
  // end, so the comparison fails readably.
  if (sends.size() <= n) return "<no request>";
  const auto body = nlohmann::json::parse(sends[n].body, nullptr, false);
  return body.is_discarded() ? "<not json>" : body["text"]["content"].get<std::string>();
}

}  // namespace

TEST(Send, RequestsAreExactAndTheRowIsStored) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  // A disclosure 10 seconds old is still fresh, so the body goes out as plain "hi".
  disclosed_ago(home, "member01", 10);
  const auto r = send(home, fake, {"member01", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "accepted msg-1\n");
  EXPECT_EQ(r.err.find("disclosure"), std::string::npos);

  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/cgi-bin/gettoken");
  // Form encoding of the Secret: "/" becomes %2F, "=" becomes %3D, "+" becomes %2B, and the space
  // becomes "+".
  EXPECT_EQ(reqs[0].query, "corpid=ww-corp-e2e&corpsecret=S3cr3t%2FValu%3De%2Bx+y");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/cgi-bin/message/send");
  EXPECT_EQ(reqs[1].query, "access_token=" + e2e::FakeWecom::token());
  EXPECT_EQ(reqs[1].content_type, "application/json");
  EXPECT_EQ(
      reqs[1].body,
      R"({"touser":"member01","msgtype":"text","agentid":1000002,"text":{"content":"hi"},"safe":0})");
  EXPECT_EQ(reqs[0].client_port, reqs[1].client_port) << "token and send share one connection";

  const auto rows = stored_rows(home.path());
  ASSERT_EQ(rows.size(), 1u);
  // The stored id is the recipient and the returned msgid joined by ":".
  EXPECT_EQ(rows[0].platform_id, "member01:msg-1");
  EXPECT_EQ(rows[0].from_id, outbound::k_corp);
  EXPECT_EQ(rows[0].display, std::nullopt);
  EXPECT_EQ(rows[0].is_group, 0);
  EXPECT_EQ(rows[0].from_me, 1);
  EXPECT_EQ(rows[0].body, "hi");
  EXPECT_NEAR(rows[0].at, outbound::now_secs(), 5);
  // seen_at is never earlier than at.
  EXPECT_GE(rows[0].seen_at, rows[0].at);
  expect_recent_shows_sent(home, "hi");
}

TEST(Send, NoMsgidStillStoresTheRow) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  disclosed_ago(home, "member01", 10);
  // A success answer that carries no msgid, so an id has to be generated.
  fake.script(e2e::k_message_send, {200, R"({"errcode":0,"errmsg":"ok"})"});
  const long long before = outbound::now_secs();
  const auto r = send(home, fake, {"member01", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "accepted \n");
  const auto rows = stored_rows(home.path());
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].platform_id.starts_with("member01:sent-")) << rows[0].platform_id;
  // "member01:sent-" is 14 characters, so the number parsed from there on is the send time in
  // seconds. std::stoll stops at any later non-digit.
  const long long secs = std::stoll(rows[0].platform_id.substr(14));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, outbound::now_secs());
  EXPECT_EQ(rows[0].from_id, outbound::k_corp);
  EXPECT_EQ(rows[0].from_me, 1);
  expect_recent_shows_sent(home, "hi");
}

TEST(Send, WecomErrorCodesFailWithTheirTextAndStoreNothing) {
  // `path` is the endpoint whose answer is scripted, `answer` is the body it returns, and `error`
  // is the tail the error line must end with.
  struct Case {
    const char* path;
    std::string answer;
    std::string error;
  } const cases[] = {
      {e2e::k_message_send, R"({"errcode":-1,"errmsg":"system busy"})",
       "transport: wecom system busy: system busy"},
      {e2e::k_gettoken, R"({"errcode":40001,"errmsg":"invalid credential"})",
       "auth: credentials refused (40001): invalid credential"},
      {e2e::k_gettoken, R"({"errcode":40013,"errmsg":"invalid corpid"})",
       "auth: credentials refused (40013): invalid corpid"},
      {e2e::k_gettoken, R"({"errcode":41001,"errmsg":"access_token missing"})",
       "auth: credentials refused (41001): access_token missing"},
      {e2e::k_gettoken, R"({"errcode":301002,"errmsg":"not allow"})",
       "auth: credentials refused (301002): not allow"},
      {e2e::k_message_send, R"({"errcode":40014,"errmsg":"invalid access_token"})",
       "transport: access token stale (40014): invalid access_token — refetched on the next "
       "attempt"},
      {e2e::k_message_send, R"({"errcode":42001,"errmsg":"access_token expired"})",
       "transport: access token stale (42001): access_token expired — refetched on the next "
       "attempt"},
      {e2e::k_message_send, R"({"errcode":45009,"errmsg":"api freq out of limit"})",
       "transport: rate limited (45009): api freq out of limit"},
      {e2e::k_message_send, R"({"errcode":40056,"errmsg":"invalid agentid"})",
       "bad agentid (40056): invalid agentid"},
      {e2e::k_message_send, R"({"errcode":60011,"errmsg":"no privilege to access/modify"})",
       "rejected by the platform: no privilege to access/modify (60011) — the user is not in the "
       "app's visible scope (应用可见范围) or does not exist"},
      {e2e::k_message_send, R"({"errcode":81013,"errmsg":"user & party & tag all invalid"})",
       "rejected by the platform: user & party & tag all invalid (81013) — the user is not in the "
       "app's visible scope (应用可见范围) or does not exist"},
      {e2e::k_message_send, R"({"errcode":82001,"errmsg":"all touser invalid"})",
       "rejected by the platform: all touser invalid (82001) — the user is not in the app's "
       "visible scope (应用可见范围) or does not exist"},
      {e2e::k_gettoken, R"({"errcode":60020,"errmsg":"not allow to access from your ip"})",
       "auth: this host's IP is not on the app's trusted-IP list (60020): not allow to access "
       "from your ip — add the server's egress IP in the WeCom admin console (app details → "
       "企业可信IP)"},
      {e2e::k_message_send, R"({"errcode":44004,"errmsg":"empty content"})",
       "wecom refused (44004): empty content"},
      {e2e::k_message_send, R"({"errcode":0,"invaliduser":"member01","msgid":"m"})",
       "rejected by the platform: wecom accepted the call but refused delivery (invaliduser: "
       "member01) — the recipient is outside the app's visible scope, or unlicensed"},
      {e2e::k_message_send, R"({"errcode":0,"invalidparty":"2","msgid":"m"})",
       "rejected by the platform: wecom accepted the call but refused delivery (invalidparty: 2) "
       "— the recipient is outside the app's visible scope, or unlicensed"},
      {e2e::k_message_send, R"({"errcode":0,"unlicenseduser":"member01"})",
       "rejected by the platform: wecom accepted the call but refused delivery (unlicenseduser: "
       "member01) — the recipient is outside the app's visible scope, or unlicensed"},
      // A non-200 status is read like any other answer.
      {e2e::k_message_send, R"({"errcode":45009,"errmsg":"slow down"})",
       "transport: rate limited (45009): slow down"},
  };
  // Each case gets a new home without a ledger, so the disclosure notice always comes before the
  // error. The ledger must stay absent because nothing was delivered.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    e2e::TempDir home;
    e2e::FakeWecom fake;
    // Only the last case is answered with HTTP 503, to show that the errcode is read whatever the
    // status.
    fake.script(c.path, {i + 1 == std::size(cases) ? 503 : 200, c.answer});
    const auto r = send(home, fake, {"member01", "hi"});
    EXPECT_EQ(r.status, 1) << c.answer;
    EXPECT_EQ(r.out, "") << c.answer;
    EXPECT_TRUE(r.err.starts_with(k_notice)) << r.err;
    EXPECT_TRUE(r.err.ends_with("tolva-wecom: " + c.error + "\n")) << r.err;
    EXPECT_TRUE(stored_rows(home.path()).empty()) << c.answer;
    EXPECT_FALSE(fs::exists(ledger_file(home))) << c.answer;
    // A refused token fetch must stop the run before any message is sent.
    if (std::string(c.path) == e2e::k_gettoken) {
      EXPECT_TRUE(fake.requests(e2e::k_message_send).empty()) << c.answer;
    }
  }
}

TEST(Send, NonJsonAndNonSuccessAnswers) {
  struct Case {
    const char* path;
    e2e::Reply reply;
    int status;
    std::string want;  // start of the error line, or the whole stdout when status is 0
  } const cases[] = {
      {e2e::k_gettoken,
       {502, "<html>Bad Gateway</html>", "text/html"},
       1,
       "tolva-wecom: transport: gettoken answer: error decoding response body (HTTP 502): "},
      {e2e::k_message_send,
       {200, "not json at all", "text/plain"},
       1,
       "tolva-wecom: transport: message/send answer: error decoding response body (HTTP 200): "},
      // A broken answer that echoes the Secret: the error does not repeat the body.
      {e2e::k_gettoken,
       {200, "\"" + outbound::k_secret, "text/plain"},
       1,
       "tolva-wecom: transport: gettoken answer: error decoding response body (HTTP 200): "},
      {e2e::k_message_send,
       {200, "", "application/json"},
       1,
       "tolva-wecom: transport: message/send answer: error decoding response body (HTTP 200): "},
      {e2e::k_gettoken,
       {500, R"({"errcode":0,"access_token":")" + e2e::FakeWecom::token() + R"("})"},
       0,
       "accepted msg-1\n"},
      {e2e::k_message_send, {404, R"({"errcode":0,"msgid":"m404"})"}, 0, "accepted m404\n"},
  };
  // A fresh disclosure keeps the notice out of `err`, so a failing case's error line is checked
  // from the start of standard error by prefix. The decoder's detail follows that prefix.
  for (const auto& c : cases) {
    e2e::TempDir home;
    e2e::FakeWecom fake;
    disclosed_ago(home, "member01", 10);
    fake.script(c.path, c.reply);
    const auto r = send(home, fake, {"member01", "hi"});
    EXPECT_EQ(r.status, c.status) << c.reply.body << "\n" << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.want);
    } else {
      EXPECT_TRUE(r.err.starts_with(c.want)) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(Send, RefusedConnection) {
  e2e::TempDir home;
  e2e::FakeWecom unused;
  // A port where nothing listens, so the first request, gettoken, fails to connect.
  const std::string base = "http://127.0.0.1:" + std::to_string(e2e::refused_port());
  disclosed_ago(home, "member01", 10);
  const auto r = send(home, unused, {"member01", "hi"}, {{"TOLVA_WECOM_API_BASE", base}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("tolva-wecom: transport: gettoken: ")) << r.err;
  // "onnect" matches both "Connect" and "connect" in the transport's message.
  EXPECT_NE(r.err.find("onnect"), std::string::npos) << r.err;
  EXPECT_TRUE(stored_rows(home.path()).empty());
}

// The only slow test: the real binary's 30-second limit on a whole request.
TEST(Send, ServerThatNeverAnswersTimesOut) {
  e2e::TempDir home;
  e2e::FakeWecom unused;
  e2e::SilentServer silent;
  disclosed_ago(home, "member01", 10);
  // The silent server takes the connection but never answers, so the binary's own request limit is
  // what ends the run.
  const auto r = send(home, unused, {"member01", "hi"}, {{"TOLVA_WECOM_API_BASE", silent.base()}});
  EXPECT_EQ(r.status, 1);
  // The prefix stops at the first digit of the elapsed time, so small timing differences do not
  // matter.
  EXPECT_TRUE(r.err.starts_with("tolva-wecom: transport: gettoken: Operation timed out after 3"))
      << r.err;
}

TEST(Send, DisclosureOnFirstContactAndAfterADay) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  // No ledger exists, so this first contact gets the disclosure and writes the ledger.
  const auto first = send(home, fake, {"member01", "hi"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, k_notice);
  EXPECT_EQ(content_of(fake, 0), k_disclosure + "\n\nhi");
  auto rows = stored_rows(home.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, k_disclosure + "\n\nhi");
  ASSERT_TRUE(fs::exists(ledger_file(home)));

  const auto second = send(home, fake, {"member01", "again"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(content_of(fake, 1), "again");
  rows = stored_rows(home.path());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].body, "again");

  // 86000 seconds is still within a day (86400), so no disclosure is added.
  disclosed_ago(home, "member01", 86000);
  EXPECT_EQ(send(home, fake, {"member01", "within"}).err, "");
  EXPECT_EQ(content_of(fake, 2), "within");

  // 86401 seconds is one second past a day, so the disclosure comes back.
  disclosed_ago(home, "member01", 86401);
  const auto late = send(home, fake, {"member01", "late"});
  EXPECT_EQ(late.err, k_notice);
  EXPECT_EQ(content_of(fake, 3), k_disclosure + "\n\nlate");
}

TEST(Send, GarbageLedgerDisclosesAndIsReplaced) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  // An unparsable ledger is treated as holding nobody: the send discloses, and the file is
  // rewritten with member01 as its only entry.
  e2e::write_file(ledger_file(home), "garbage");
  const auto r = send(home, fake, {"member01", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, k_notice);
  const auto ledger = comms_adapter::disclose::parse_ledger(e2e::read_file(ledger_file(home)));
  ASSERT_TRUE(ledger);
  ASSERT_EQ(ledger->size(), 1u);
  EXPECT_NEAR(static_cast<double>(ledger->at("wecom:member01")),
              static_cast<double>(outbound::now_secs()), 5);
}

TEST(Send, UsageNeedsTwoPositionals) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  // Only one positional is given, so the usage error is printed and the fake receives no requests
  // at all.
  const auto r = send(home, fake, {"member01"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tolva-wecom: usage: wecom send <userid> \"<text>\"\n");
  EXPECT_TRUE(fake.requests().empty());
}

TEST(Send, MissingSecretFailsAfterTheNoticeAndRecordsNothing) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  // Removing the Secret variable makes the credential lookup fail. The notice is already printed
  // by then, but the ledger is not written and no request is made.
  const auto r = send(home, fake, {"member01", "hi"}, {{"WECOM_APP_SECRET", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, k_notice +
                       "tolva-wecom: no wecom-app-secret — set $WECOM_APP_SECRET or store "
                       "`wecom-app-secret` (admin console → 应用管理 → the app → Secret)\n");
  EXPECT_FALSE(fs::exists(ledger_file(home)));
  EXPECT_TRUE(fake.requests().empty());
}

TEST(Send, NonNumericAgentIdStopsBeforeTheSecretLookup) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  // A secrets tool that notes every key it is asked for.
  const fs::path asked = home.path() / "asked";
  e2e::write_file(home.path() / "user" / ".local" / "bin" / "secrets",
                  "#!/bin/sh\necho \"$2\" >> '" + asked.string() + "'\nexit 1\n", 0755);
  // The Secret variable is removed, so a lookup through the tool would be needed. The invalid
  // agent id has to stop the run before that lookup happens.
  const auto r = send(home, fake, {"member01", "hi"},
                      {{"WECOM_AGENT_ID", "10x"}, {"WECOM_APP_SECRET", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.ends_with("tolva-wecom: $WECOM_AGENT_ID must be the numeric AgentId, got \"10x\"\n"))
      << r.err;
  // No file means the tool was never called.
  const std::string lookups = fs::exists(asked) ? e2e::read_file(asked) : "";
  EXPECT_EQ(lookups.find("app-secret"), std::string::npos) << lookups;
  EXPECT_EQ(lookups.find("APP_SECRET"), std::string::npos) << lookups;
}

TEST(Send, ApiBaseMustBeHttpsOrLoopback) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  // Plain http to a host that is not loopback, and a non-http scheme, are both rejected before any
  // request is made.
  for (const std::string base : {"http://wecom.example.com", "ftp://127.0.0.1"}) {
    const auto r = send(home, fake, {"member01", "hi"}, {{"TOLVA_WECOM_API_BASE", base}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tolva-wecom: $TOLVA_WECOM_API_BASE "), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fake.requests().empty());
}
