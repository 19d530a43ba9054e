// `send` of replies longer than WeCom's 2048-byte limit: delivered in parts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "disclose.hpp"
#include "outbound_support.hpp"
#include "text/text.hpp"

namespace fs = std::filesystem;
using outbound::stored_rows;

namespace {

// The disclosure text as a std::string, so tests can join it with "\n\n" and the message and
// compare it against the parts that were sent.
const std::string k_disclosure(comms_adapter::disclose::k_disclosure);

// Writes a ledger that marks wecom:member01 as disclosed 10 seconds ago. `send` then adds no
// disclosure, so the parts hold only the test's text and their sizes can be checked exactly.
void disclosed_recently(const e2e::TempDir& home) {
  e2e::write_file(
      home.path() / "fleet" / "config" / "disclosures.json",
      R"({"last":{"wecom:member01":)" + std::to_string(outbound::now_secs() - 10) + "}}");
}

// Runs `send member01 <text>` against the fake. The leak check runs before the log lines are
// stripped, so trace output is searched for secrets too; only the program's own lines come back in
// `err`.
e2e::Result send(const e2e::TempDir& home, const e2e::FakeWecom& fake, const std::string& text) {
  auto r = e2e::wecom(home.path(), {"send", "member01", text}, outbound::env_for(fake.base()));
  outbound::expect_clean(r, home.path());
  r.err = outbound::without_log(r.err);
  return r;
}

// The "content" of every message/send request, in order.
std::vector<std::string> contents(const e2e::FakeWecom& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests(e2e::k_message_send)) {
    // Parsing with exceptions off turns a body that is not JSON into a discarded value. That case
    // is recorded as "<not json>", so the comparison fails visibly instead of the test throwing.
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    out.push_back(body.is_discarded() ? "<not json>" : body["text"]["content"].get<std::string>());
  }
  return out;
}

// About `size` bytes of short numbered lines, like an agent's long answer.
std::string lines(std::size_t size) {
  std::string text;
  // Whole lines are appended until `size` is reached, so the result can go past `size` by up to
  // one line and always ends with "\n".
  for (int i = 0; text.size() < size; ++i)
    text += "line " + std::to_string(i) + " of a long answer\n";
  return text;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

}  // namespace

TEST(LongSend, ExactlyTheLimitGoesInOneRequest) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  disclosed_recently(home);
  // Exactly 2048 bytes still fits the limit, so it must go as one request and be stored as one
  // row.
  const std::string text(2048, 'a');
  const auto r = send(home, fake, text);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "accepted msg-1\n");
  EXPECT_EQ(contents(fake), std::vector<std::string>{text});
  ASSERT_EQ(stored_rows(home.path()).size(), 1u);
}

TEST(LongSend, OneByteMoreGoesInTwoOverOneTokenAndConnection) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  disclosed_recently(home);
  // 2049 bytes with no line break: the first part takes the full 2048 and the second part takes
  // the single byte left over.
  const std::string text(2049, 'a');
  const auto r = send(home, fake, text);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "accepted msg-1\naccepted msg-2\n");
  const auto parts = contents(fake);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].size(), 2048u);
  EXPECT_EQ(joined(parts), text);
  EXPECT_EQ(fake.requests(e2e::k_gettoken).size(), 1u);
  const auto reqs = fake.requests();
  // Every request came from the same client port, which shows that the token fetch and both sends
  // shared one connection.
  for (const auto& q : reqs) EXPECT_EQ(q.client_port, reqs[0].client_port);

  const auto rows = stored_rows(home.path());
  ASSERT_EQ(rows.size(), 2u);
  // Each part is stored as its own row, keyed by userid:msgid from that part's answer.
  EXPECT_EQ(rows[0].platform_id, "member01:msg-1");
  EXPECT_EQ(rows[1].platform_id, "member01:msg-2");
  EXPECT_EQ(rows[0].body + rows[1].body, text);
}

TEST(LongSend, ChineseTextSplitsOnlyAtCharacterBoundaries) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  disclosed_recently(home);
  std::string text;
  // Every character here, including the full-width punctuation, is 3 bytes in UTF-8, and 2048 =
  // 3·682 + 2. So a valid part holds at most 2046 bytes. Five such parts hold at most 10230 bytes,
  // less than the 10240 or more built below, which is why at least 6 parts are asserted.
  const std::string sentence = "企业微信的消息在这里被分成几段发送，每段都不超过上限。";
  while (text.size() < 10 * 1024) text += sentence;
  const auto r = send(home, fake, text);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto parts = contents(fake);
  ASSERT_GE(parts.size(), 6u);
  for (const auto& p : parts) {
    EXPECT_LE(p.size(), 2048u);
    EXPECT_TRUE(tolva_core::text::is_valid_utf8(p));
  }
  EXPECT_EQ(joined(parts), text);
  EXPECT_EQ(stored_rows(home.path()).size(), parts.size());
  EXPECT_EQ(fake.requests(e2e::k_gettoken).size(), 1u);
}

TEST(LongSend, LineBreaksArePreferred) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  disclosed_recently(home);
  // "the end" has no trailing line break, so only the first two parts can end with "\n". Each
  // numbered line is about 25 bytes, so splitting at the last break that fits leaves a first part
  // above 2000 bytes.
  const std::string text = lines(5000) + "the end";
  const auto r = send(home, fake, text);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto parts = contents(fake);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(parts[0].ends_with("\n"));
  EXPECT_TRUE(parts[1].ends_with("\n"));
  EXPECT_GT(parts[0].size(), 2000u);  // the last line break that fits, not an early one
  EXPECT_EQ(joined(parts), text);
}

TEST(LongSend, DisclosureOnlyInTheFirstPartAndRecordedOnce) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  // No ledger is written here, so this counts as first contact and the disclosure plus "\n\n" is
  // put in front of the text before it is split.
  const std::string text = lines(5000);
  const auto r = send(home, fake, text);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "disclosure prepended (first contact in 24h)\n");
  const auto parts = contents(fake);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(parts[0].starts_with(k_disclosure + "\n\nline 0 of a long answer\n"));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // The later parts must not contain the disclosure phrase, so only the first part carries it.
    EXPECT_EQ(parts[i].find("This conversation includes"), std::string::npos);
  }
  EXPECT_EQ(joined(parts), k_disclosure + "\n\n" + text);
  const auto rows = stored_rows(home.path());
  ASSERT_EQ(rows.size(), 3u);
  // The stored row holds the first part as it was sent, disclosure included.
  EXPECT_EQ(rows[0].body, parts[0]);
  EXPECT_TRUE(fs::exists(home.path() / "fleet" / "config" / "disclosures.json"));
}

TEST(LongSend, FailureOnTheSecondOfThreeParts) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  // Answers are scripted for the first two message/send calls: the first succeeds with msgid p1
  // and the second is refused as rate limited.
  fake.script(e2e::k_message_send, {200, R"({"errcode":0,"errmsg":"ok","msgid":"p1"})"});
  fake.script(e2e::k_message_send, {200, R"({"errcode":45009,"errmsg":"api freq out of limit"})"});
  const std::string text = lines(5000);
  const auto r = send(home, fake, text);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "accepted p1\n");
  EXPECT_EQ(r.err,
            "disclosure prepended (first contact in 24h)\n"
            "tolva-wecom: delivered 1 of 3 parts; transport: rate limited (45009): api freq out "
            "of limit\n");
  // Sending stops at the first failed part, so the third part is never requested and only p1 is
  // printed and stored.
  EXPECT_EQ(fake.requests(e2e::k_message_send).size(), 2u);  // nothing after the failed part
  const auto rows = stored_rows(home.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].platform_id, "member01:p1");
  // The first part carried the disclosure, so the ledger has it.
  const auto ledger = comms_adapter::disclose::parse_ledger(
      e2e::read_file(home.path() / "fleet" / "config" / "disclosures.json"));
  ASSERT_TRUE(ledger);
  EXPECT_TRUE(ledger->contains("wecom:member01"));
}

TEST(LongSend, PartsWithoutMsgidStillHaveDistinctRows) {
  e2e::TempDir home;
  e2e::FakeWecom fake;
  disclosed_recently(home);
  // Three successes that carry no msgid. Each row still needs a distinct id, so the generated id
  // ends in "-" plus the 1-based part number, and stdout prints an empty id after "accepted ".
  for (int i = 0; i < 3; ++i) fake.script(e2e::k_message_send, {200, R"({"errcode":0})"});
  const auto r = send(home, fake, std::string(5000, 'x'));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "accepted \naccepted \naccepted \n");
  const auto rows = stored_rows(home.path());
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(rows[i].platform_id.starts_with("member01:sent-")) << rows[i].platform_id;
    EXPECT_TRUE(rows[i].platform_id.ends_with("-" + std::to_string(i + 1))) << rows[i].platform_id;
  }
}
