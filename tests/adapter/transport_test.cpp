// The WeCom transport against a fake WeCom API on loopback: what it asks,
// how it caches the token, and how it reports a broken exchange.
#include <gtest/gtest.h>

#include <chrono>

#include "env_guard.hpp"
#include "fake_wecom.hpp"
#include "wecom/app.hpp"

namespace ca = comms_adapter;
namespace app = comms_adapter::wecom;

namespace {

ca::Outbound text_to(const std::string& user, const std::string& text) {
  // Plain text to one user, not a group: something AppChannel can carry.
  return ca::Outbound{ca::TextBody{text}, ca::Address{user, std::nullopt, false}};
}

app::AppChannel channel_for(const std::string& base, app::Timeouts t = {}) {
  // The secret contains a space, so the token query shows it form-encoded as "+".
  return app::AppChannel("ww-corp", 1000002, "s3cr3t value", base, t);
}

}  // namespace

TEST(AppChannel, RefusesWhatItCannotCarryBeforeAnyRequest) {
  e2e::FakeWecom fake;
  auto ch = channel_for(fake.base());
  const ca::Outbound cases[] = {
      {ca::TemplateBody{"t", "zh", {}}, ca::Address{"member01", std::nullopt, false}},
      {ca::MediaBody{std::nullopt, "image/png", "u"}, ca::Address{"member01", std::nullopt, false}},
      {ca::TextBody{"hi"}, ca::Address{"group", std::nullopt, true}},
  };
  const std::string want[] = {
      "this channel cannot do that: this channel has no template support",
      "this channel cannot do that: this channel cannot send media",
      "this channel cannot do that: this channel cannot address groups",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto r = ch.send(cases[i]).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), want[i]);
  }
  // Refusals come from the capability check before any token is fetched, so the fake sees no
  // request at all.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(AppChannel, ReusesTheTokenAndTheConnection) {
  e2e::FakeWecom fake;
  auto ch = channel_for(fake.base());
  for (int i = 1; i <= 3; ++i) {
    const auto r = ch.send(text_to("member01", "hi")).get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->id, "msg-" + std::to_string(i));
  }
  const auto reqs = fake.requests();
  // Three sends make four requests: one gettoken, then three message sends that reuse the cached
  // token.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, e2e::k_gettoken);
  EXPECT_EQ(reqs[0].query, "corpid=ww-corp&corpsecret=s3cr3t+value");
  // Every request comes from the same client port, so one kept-alive connection carried all four.
  for (const auto& r : reqs) EXPECT_EQ(r.client_port, reqs[0].client_port) << r.path;
}

TEST(AppChannel, StaleTokenAnswerEmptiesTheCache) {
  e2e::FakeWecom fake;
  auto ch = channel_for(fake.base());
  fake.script(e2e::k_message_send, {200, R"({"errcode":42001,"errmsg":"access_token expired"})"});
  const auto first = ch.send(text_to("member01", "hi")).get();
  ASSERT_FALSE(first);
  // A stale-token answer becomes a transport error and clears the cached token without a retry.
  // The next send fetches a new token, so gettoken is seen twice.
  EXPECT_EQ(first.error().display(),
            "transport: access token stale (42001): access_token expired — refetched on the next "
            "attempt");
  EXPECT_EQ(fake.requests(e2e::k_gettoken).size(), 1u);  // not retried
  ASSERT_TRUE(ch.send(text_to("member01", "hi")).get());
  EXPECT_EQ(fake.requests(e2e::k_gettoken).size(), 2u);
}

TEST(AppChannel, OtherRefusalsKeepTheToken) {
  e2e::FakeWecom fake;
  auto ch = channel_for(fake.base());
  fake.script(e2e::k_message_send, {200, R"({"errcode":45009,"errmsg":"freq limit"})"});
  EXPECT_FALSE(ch.send(text_to("member01", "hi")).get());
  EXPECT_TRUE(ch.send(text_to("member01", "hi")).get());
  // Any other refusal keeps the cached token, so both sends share one gettoken.
  EXPECT_EQ(fake.requests(e2e::k_gettoken).size(), 1u);
}

TEST(AppChannel, FailedFetchCachesNothing) {
  e2e::FakeWecom fake;
  auto ch = channel_for(fake.base());
  fake.script(e2e::k_gettoken, {200, R"({"errcode":-1,"errmsg":"system busy"})"});
  const auto t = ch.token().get();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), "transport: wecom system busy: system busy");
  ASSERT_TRUE(ch.token().get());
  ASSERT_TRUE(ch.token().get());
  // The failed fetch stores nothing, so the second call fetches again. Its token is cached, and
  // the third call makes no request.
  EXPECT_EQ(fake.requests(e2e::k_gettoken).size(), 2u);
}

TEST(AppChannel, HealthIsUpOrDownNeverAnError) {
  e2e::FakeWecom fake;
  auto ch = channel_for(fake.base());
  fake.script(e2e::k_gettoken, {200, R"({"errcode":40001,"errmsg":"invalid credential"})"});
  const auto down = ch.health().get();
  ASSERT_TRUE(std::holds_alternative<ca::Down>(down));
  // health turns a failure into Down carrying the error's display text, and goes back to Up once
  // gettoken succeeds.
  EXPECT_EQ(std::get<ca::Down>(down).message,
            "auth: credentials refused (40001): invalid credential");
  EXPECT_TRUE(std::holds_alternative<ca::Up>(ch.health().get()));
}

TEST(AppChannel, ConcurrentOperationsShareOneTransport) {
  e2e::FakeWecom fake;
  auto ch = channel_for(fake.base());
  std::vector<std::future<std::expected<ca::Sent, ca::Error>>> ops;
  for (int i = 0; i < 8; ++i) ops.push_back(ch.send(text_to("member01", "hi")));
  for (auto& op : ops) EXPECT_TRUE(op.get());
  // Each of the eight concurrent sends makes exactly one message/send request. More than one token
  // fetch is allowed when sends overlap.
  EXPECT_EQ(fake.requests(e2e::k_message_send).size(), 8u);
  EXPECT_GE(fake.requests(e2e::k_gettoken).size(), 1u);
}

TEST(AppChannel, TimeOutOnAServerThatNeverAnswers) {
  e2e::SilentServer silent;
  auto ch =
      channel_for(silent.base(), {std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
  const auto r = ch.send(text_to("member01", "hi")).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ca::Error::Kind::transport);
  EXPECT_TRUE(r.error().message().starts_with("gettoken: ")) << r.error().message();
  // The timeout is reported as a transport error that names the gettoken step.
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

TEST(AppChannel, HonoursTheProxyEnvironment) {
  e2e::FakeWecom proxy;
  // Nothing listens at the target port, so a request can only be seen if it went through the
  // proxy.
  const std::string target = "http://127.0.0.1:" + std::to_string(e2e::refused_port());
  std::expected<std::string, ca::Error> t;
  {
    e2e::EnvGuard env;
    // Clearing both no_proxy spellings stops loopback from being exempted from the proxy.
    env.set("http_proxy", proxy.base()).set("no_proxy", std::nullopt).set("NO_PROXY", std::nullopt);
    auto ch = channel_for(target);
    t = ch.token().get();
  }
  const auto reqs = proxy.requests();
  // If the proxy saw nothing, the token error is printed to show why.
  ASSERT_EQ(reqs.size(), 1u) << (t ? "" : t.error().display());
  EXPECT_TRUE(reqs[0].path.ends_with("/cgi-bin/gettoken")) << reqs[0].path;
}
