// The WeCom transport's pure pieces: reading answers, the error-code table,
// the API-base setting, scrubbing client errors, query encoding.
#include "wecom/app.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ca = comms_adapter;
namespace app = comms_adapter::wecom;
using json = nlohmann::ordered_json;
using Kind = ca::Error::Kind;

namespace {

// `json::parse` throws on malformed text. Every answer in these tables is complete JSON, so the
// throw never happens here. `ordered_json` keeps members in the order written.
json doc(const std::string& text) { return json::parse(text); }

}  // namespace

// Each listed code must map to exactly this kind and display text. Codes not in the table, such as
// 44004 and -2, fall through to Kind::other with "wecom refused (code): m". The code -1 is the
// platform's busy signal and maps to a transport error. The stale-token codes 40014 and 42001 are
// also transport errors, with a note that the token is refetched.
TEST(Classify, EveryRowOfTheTable) {
  struct Case {
    std::int64_t code;
    Kind kind;
    std::string display;
  } const cases[] = {
      {-1, Kind::transport, "transport: wecom system busy: m"},
      {40001, Kind::auth, "auth: credentials refused (40001): m"},
      {40013, Kind::auth, "auth: credentials refused (40013): m"},
      {41001, Kind::auth, "auth: credentials refused (41001): m"},
      {301002, Kind::auth, "auth: credentials refused (301002): m"},
      {40014, Kind::transport,
       "transport: access token stale (40014): m — refetched on the next attempt"},
      {42001, Kind::transport,
       "transport: access token stale (42001): m — refetched on the next attempt"},
      {45009, Kind::transport, "transport: rate limited (45009): m"},
      {40056, Kind::other, "bad agentid (40056): m"},
      {60011, Kind::rejected,
       "rejected by the platform: m (60011) — the user is not in the app's visible scope "
       "(应用可见范围) or does not exist"},
      {81013, Kind::rejected,
       "rejected by the platform: m (81013) — the user is not in the app's visible scope "
       "(应用可见范围) or does not exist"},
      {82001, Kind::rejected,
       "rejected by the platform: m (82001) — the user is not in the app's visible scope "
       "(应用可见范围) or does not exist"},
      {60020, Kind::auth,
       "auth: this host's IP is not on the app's trusted-IP list (60020): m — add the server's "
       "egress IP in the WeCom admin console (app details → 企业可信IP)"},
      {44004, Kind::other, "wecom refused (44004): m"},
      {-2, Kind::other, "wecom refused (-2): m"},
  };
  for (const auto& c : cases) {
    const auto e = app::classify(c.code, "m");
    // The streamed code names the failing row, because the loop otherwise stops at a bare
    // mismatch.
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.display(), c.display) << c.code;
  }
}

// Only a JSON integer that fits in int64 counts as an error code. Floats such as 40013.0 and 4e4,
// strings, null, a missing member and a non-object answer all read as -1, which `classify` turns
// into "system busy". The value 9223372036854775808 parses as an unsigned JSON integer above int64
// max and is also refused.
TEST(AnswerCode, OnlyASigned64BitIntegerCounts) {
  struct Case {
    std::string answer;
    std::int64_t code;
  } const cases[] = {
      {R"({"errcode":0})", 0},
      {R"({"errcode":40013})", 40013},
      {R"({"errcode":-5})", -5},
      {R"({"errcode":40013.0})", -1},
      {R"({"errcode":4e4})", -1},
      {R"({"errcode":"40013"})", -1},
      {R"({"errcode":null})", -1},
      {R"({"errcode":9223372036854775807})", 9223372036854775807},
      {R"({"errcode":9223372036854775808})", -1},
      {R"({"errcode":-9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
      {R"({})", -1},
      {R"([0])", -1},
      {R"(0)", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(app::answer_code(doc(c.answer)), c.code) << c.answer;
  // A non-string errmsg falls back to the fixed text "no errmsg".
  EXPECT_EQ(app::answer_message(doc(R"({"errmsg":7})")), "no errmsg");
  EXPECT_EQ(app::answer_message(doc(R"({"errmsg":"ok"})")), "ok");
}

// reuse_secs is expires_in minus 300, never below 60. For example, 400 gives 100, 301 gives 1,
// raised to 60, and 360 gives 60. A missing, negative, float or string expires_in acts as 7200 and
// gives 6900. The uint64 maximum minus 300 shows that the subtraction is unsigned and does not
// wrap.
TEST(TokenAnswer, ReuseTimeFollowsExpiresIn) {
  struct Case {
    std::string expires;  // the member's JSON text, or empty for none
    std::uint64_t reuse;
  } const cases[] = {
      {"7200", 6900},     {"", 6900},
      {"-5", 6900},       {"7200.0", 6900},
      {"\"7200\"", 6900}, {"0", 60},
      {"360", 60},        {"400", 100},
      {"301", 60},        {"18446744073709551615", 18446744073709551315u},
  };
  for (const auto& c : cases) {
    std::string text = R"({"errcode":0,"errmsg":"ok","access_token":"tok")";
    if (!c.expires.empty()) text += ",\"expires_in\":" + c.expires;
    text += "}";
    const auto r = app::parse_token_answer(doc(text));
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->token, "tok");
    EXPECT_EQ(r->reuse_secs, c.reuse) << text;
  }
}

// A token is accepted only with an integer errcode of 0. With errcode 0, an empty, missing or
// non-string token gets its own message. Without an integer errcode, the answer is "system busy"
// even when a token is present, and so is a non-object answer.
TEST(TokenAnswer, Refusals) {
  struct Case {
    std::string answer;
    std::string display;
  } const cases[] = {
      {R"({"errcode":0,"errmsg":"ok","access_token":""})", "gettoken said ok but carried no token"},
      {R"({"errcode":0,"errmsg":"ok"})", "gettoken said ok but carried no token"},
      {R"({"errcode":0,"access_token":5})", "gettoken said ok but carried no token"},
      {R"({"access_token":"tok","errmsg":"hm"})", "transport: wecom system busy: hm"},
      {R"({"access_token":"tok"})", "transport: wecom system busy: no errmsg"},
      {R"({"errcode":40013,"errmsg":"invalid corpid"})",
       "auth: credentials refused (40013): invalid corpid"},
      {R"({"errcode":40013.0,"errmsg":"x","access_token":"tok"})",
       "transport: wecom system busy: x"},
      {R"("just a string")", "transport: wecom system busy: no errmsg"},
  };
  for (const auto& c : cases) {
    const auto r = app::parse_token_answer(doc(c.answer));
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error().display(), c.display) << c.answer;
  }
}

// Even with errcode 0, the send fails when invaliduser, invalidparty, invalidtag or unlicenseduser
// is a non-empty string. Empty or non-string values are ignored. When several are set, one is
// reported: invalidparty is named over unlicenseduser. A missing or non-string msgid gives an
// empty id, and the send still succeeds.
TEST(SendAnswer, DeliveryRefusalsAndMsgid) {
  struct Case {
    std::string answer;
    std::string result;  // "id:<msgid>" or the error's display text
  } const cases[] = {
      {R"({"errcode":0,"errmsg":"ok","msgid":"m1"})", "id:m1"},
      {R"({"errcode":0,"errmsg":"ok"})", "id:"},
      {R"({"errcode":0,"msgid":7})", "id:"},
      {R"({"errcode":0,"invaliduser":"","msgid":"m2"})", "id:m2"},
      {R"({"errcode":0,"invaliduser":5,"invalidtag":null,"msgid":"m3"})", "id:m3"},
      {R"({"errcode":0,"invaliduser":"bob","msgid":"m4"})",
       "rejected by the platform: wecom accepted the call but refused delivery (invaliduser: bob) "
       "— the recipient is outside the app's visible scope, or unlicensed"},
      {R"({"errcode":0,"unlicenseduser":"u","invalidparty":"2","msgid":"m"})",
       "rejected by the platform: wecom accepted the call but refused delivery (invalidparty: 2) "
       "— the recipient is outside the app's visible scope, or unlicensed"},
      {R"({"errcode":0,"invalidtag":"t"})",
       "rejected by the platform: wecom accepted the call but refused delivery (invalidtag: t) — "
       "the recipient is outside the app's visible scope, or unlicensed"},
      {R"({"errcode":0,"unlicenseduser":"u"})",
       "rejected by the platform: wecom accepted the call but refused delivery (unlicenseduser: u) "
       "— the recipient is outside the app's visible scope, or unlicensed"},
      {R"({"errcode":60011,"errmsg":"no privilege","msgid":"m"})",
       "rejected by the platform: no privilege (60011) — the user is not in the app's visible "
       "scope (应用可见范围) or does not exist"},
      {R"({"errmsg":"ok","msgid":"m"})", "transport: wecom system busy: ok"},
  };
  for (const auto& c : cases) {
    const auto r = app::parse_send_answer(doc(c.answer));
    EXPECT_EQ(r ? "id:" + r->id : r.error().display(), c.result) << c.answer;
  }
}

// Prefixes are parsed without exceptions, and discarded ones are skipped. The parse results are
// thrown away, so this test passes as long as neither parser throws or crashes on any prefix that
// parses.
TEST(Answers, EveryPrefixOfAnAnswerIsHandled) {
  const std::string token = R"({"errcode":0,"errmsg":"ok","access_token":"tok","expires_in":7200})";
  const std::string send = R"({"errcode":0,"errmsg":"ok","invaliduser":"","msgid":"m1"})";
  for (const auto* text : {&token, &send}) {
    for (std::size_t n = 0; n <= text->size(); ++n) {
      const json d = json::parse(text->substr(0, n), nullptr, false);
      if (d.is_discarded()) continue;
      (void)app::parse_token_answer(d);
      (void)app::parse_send_answer(d);
    }
  }
}

// Unset or empty gives the default https origin. Trailing slashes are stripped, including repeated
// ones, and the scheme's case is kept. Plain http is allowed only for localhost, [::1] or a strict
// dotted quad in 127/8. A leading zero, an octet above 255, a longer host and [::2] are refused.
// Userinfo, a query, a fragment, an empty host, port 0 or a port above 65535, spaces and non-ASCII
// hosts are refused too. Each error is matched on its prefix only.
TEST(ApiBase, DefaultHttpsOrLoopbackHttp) {
  struct Case {
    std::optional<std::string> setting;
    std::string want;  // the base, or "!" + the start of the error
  } const cases[] = {
      {std::nullopt, "https://qyapi.weixin.qq.com"},
      {"", "https://qyapi.weixin.qq.com"},
      {"https://wecom.corp.example", "https://wecom.corp.example"},
      {"https://wecom.corp.example:8443/", "https://wecom.corp.example:8443"},
      {"HTTPS://wecom.corp.example/api//", "HTTPS://wecom.corp.example/api"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://127.1.2.3", "http://127.1.2.3"},
      {"http://localhost:80/", "http://localhost:80"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://example.com", "!$TOLVA_WECOM_API_BASE may use plain http only on a loopback"},
      {"http://10.0.0.1", "!$TOLVA_WECOM_API_BASE may use plain http only on a loopback"},
      {"http://127.0.0.1.evil.example", "!$TOLVA_WECOM_API_BASE may use plain http only"},
      {"http://0127.0.0.1", "!$TOLVA_WECOM_API_BASE may use plain http only"},
      {"http://127.0.0.256", "!$TOLVA_WECOM_API_BASE may use plain http only"},
      {"http://[::2]", "!$TOLVA_WECOM_API_BASE may use plain http only"},
      {"http://127.0.0.1@evil.example", "!$TOLVA_WECOM_API_BASE must be a plain origin"},
      {"https://host/?x=1", "!$TOLVA_WECOM_API_BASE must be a plain origin"},
      {"https://host#frag", "!$TOLVA_WECOM_API_BASE must be a plain origin"},
      {"https://", "!$TOLVA_WECOM_API_BASE must be an https URL"},
      {"https://:443", "!$TOLVA_WECOM_API_BASE must be a plain origin"},
      {"https://host:0", "!$TOLVA_WECOM_API_BASE must be a plain origin"},
      {"https://host:99999", "!$TOLVA_WECOM_API_BASE must be a plain origin"},
      {"https://ho st", "!$TOLVA_WECOM_API_BASE must be a plain origin"},
      {"https://企业.example", "!$TOLVA_WECOM_API_BASE must be a plain origin"},
      {"ftp://host", "!$TOLVA_WECOM_API_BASE must be an https URL"},
      {"qyapi.weixin.qq.com", "!$TOLVA_WECOM_API_BASE must be an https URL"},
  };
  for (const auto& c : cases) {
    const auto r =
        app::api_base(c.setting ? std::optional<std::string_view>(*c.setting) : std::nullopt);
    // An unset setting is labelled "(unset)" so it stays distinguishable from an empty one in
    // failure output.
    const std::string label = c.setting.value_or("(unset)");
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(r) << label;
      EXPECT_TRUE(r.error().starts_with(c.want.substr(1))) << label << " → " << r.error();
    } else {
      ASSERT_TRUE(r) << label << " → " << r.error();
      EXPECT_EQ(*r, c.want) << label;
    }
  }
}

// Every occurrence of the full URL is cut out, and the spaces around each cut are left, hence "for
// twice". The query with the secret is also removed when it appears on its own, though this test
// checks only that "S3CR3T" is gone. Unrelated messages and the empty string pass through
// unchanged.
TEST(Scrub, RemovesTheUrlAndItsQuery) {
  const std::string url = "https://h/cgi-bin/gettoken?corpid=ww1&corpsecret=S3CR3T";
  EXPECT_EQ(app::scrub("Could not resolve host: h", url), "Could not resolve host: h");
  EXPECT_EQ(app::scrub("failed for " + url + " twice " + url, url), "failed for  twice ");
  const auto s = app::scrub("bad request corpid=ww1&corpsecret=S3CR3T here", url);
  EXPECT_EQ(s.find("S3CR3T"), std::string::npos);
  EXPECT_EQ(app::scrub("", url), "");
}

// ASCII letters, digits and "-._*" pass through, and a space becomes "+". Every other byte becomes
// "%" plus two uppercase hex digits, so the three UTF-8 bytes of "企" give "%E4%BC%81".
TEST(FormEncode, ApplicationXWwwFormUrlencoded) {
  EXPECT_EQ(app::form_encode("ww1a2B-._*"), "ww1a2B-._*");
  EXPECT_EQ(app::form_encode("a b+c/d=e&f?%"), "a+b%2Bc%2Fd%3De%26f%3F%25");
  EXPECT_EQ(app::form_encode("企"), "%E4%BC%81");
  EXPECT_EQ(app::form_encode(""), "");
}

// The channel is built here without an API base. The AgentId is rendered in decimal even when
// negative, the details map has exactly these two entries, and text is the only capability.
TEST(Describe, CorpAccountAgentIdAndTextOnly) {
  const app::AppChannel ch("ww-corp", -5, "secret");
  const auto info = ch.describe();
  EXPECT_EQ(info.account, "ww-corp");
  EXPECT_EQ(info.platform.name, "wecom");
  const std::map<std::string, std::string> details{{"agentid", "-5"},
                                                   {"transport", "self-built-app"}};
  EXPECT_EQ(info.details, details);
  EXPECT_TRUE(info.capabilities.text);
  EXPECT_FALSE(info.capabilities.media || info.capabilities.groups || info.capabilities.templates);
}
