// Every row of the endpoint's table of answers, against the running binary.
#include "listen_fixture.hpp"

namespace listen_e2e {
namespace {

TEST_F(ListenTest, HandshakeAnswersTheEchoOnAnyPath) {
  start();
  for (const std::string path : {"/", "/wecom/callback", "/a/b.php"}) {
    // The echo text includes the path, so each answer is known to come from its own request.
    auto r = send("GET", handshake("echo 你好 " + path, path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "echo 你好 " + path);
  }
  sync_on_warning();
  EXPECT_EQ(count("URL verification handshake answered\n"), 3u);
  EXPECT_TRUE(rows().empty());
}

TEST_F(ListenTest, HandshakeRefusals) {
  start();
  auto good = handshake("echo");
  // Drops everything from "&echostr=" on, which relies on echostr being the last query parameter.
  const std::string no_echo = good.target.substr(0, good.target.find("&echostr="));
  struct Case {
    std::string name, target;
    int status;
  };
  // "+" left unescaped arrives as a space.
  std::string plus = good.target;
  // Handshake targets vary between calls. Up to 100 new ones are drawn until one has an encoded
  // "+", which is then written raw, so the signature no longer matches.
  for (int i = 0; i < 100 && plus.find("%2B") == std::string::npos; ++i)
    plus = handshake("e").target;
  ASSERT_NE(plus.find("%2B"), std::string::npos);
  for (std::size_t i; (i = plus.find("%2B")) != std::string::npos;) plus.replace(i, 3, "+");
  std::string wrong = good.target;
  // Overwrites the first four characters of the signature value with zeros.
  wrong.replace(wrong.find("msg_signature=") + 14, 4, "0000");
  const Case cases[] = {
      {"no echostr", no_echo, 400},
      {"empty echostr", no_echo + "&echostr=", 400},
      {"no query", "/", 400},
      {"wrong signature", wrong, 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send("GET", {c.target, ""}).status, c.status) << c.name;
  }
  EXPECT_EQ(send("GET", {plus, ""}).status, 403);
  sync_on_warning();
  // At least the wrong-signature request logs this mismatch; the raw "+" request may add another.
  EXPECT_GE(count("[WARN tolva_wecom] handshake refused: msg_signature mismatch\n"), 1u);
  EXPECT_EQ(count("URL verification handshake answered"), 0u);
}

TEST_F(ListenTest, StoresATextMessageOnce) {
  start();
  const std::string content = "你好\nsecond line";
  auto inner = wecom_sim::text_xml(k_corp, "alice", content, "7001", 1700000123);
  // Built once and sent twice, so the second send is an exact redelivery.
  auto cb = *wecom_sim::message_callback(crypto, "/cb", inner, k_corp, std::to_string(now()), "x");
  const std::int64_t before = now();
  EXPECT_EQ(send("POST", cb).status, 200);
  EXPECT_EQ(send("POST", cb).status, 200);  // redelivered as it stands
  // Same MsgId with different text: the first stored body wins, since rows are deduplicated by
  // platform id.
  EXPECT_EQ(post_text("alice", "same id, other text", "7001").status, 200);
  // sync_on_warning sends a request the endpoint warns about and waits for that warning.
  // BodyRefusals counts it as a signature mismatch. The earlier requests have therefore been
  // handled before rows are read.
  sync_on_warning();
  sync_on_warning();
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].platform_id, "7001");
  EXPECT_EQ(r[0].from_id, "alice");
  EXPECT_EQ(r[0].display, std::nullopt);
  EXPECT_EQ(r[0].is_group, 0);
  EXPECT_EQ(r[0].from_me, 0);
  EXPECT_EQ(r[0].body, content);
  // at comes from the message's CreateTime; seen_at is the receive time, bracketed by the clock
  // reads around the sends.
  EXPECT_EQ(r[0].at, 1700000123);
  EXPECT_GE(r[0].seen_at, before);
  EXPECT_LE(r[0].seen_at, now());
  // The notice keeps the body's newline as-is. It is printed only once, because the duplicates
  // produce no further notice.
  EXPECT_EQ(count("← alice: 你好\nsecond line\n"), 1u);
  EXPECT_EQ(count("←"), 1u);
}

TEST_F(ListenTest, PreviewIsTheFirstEightyCharacters) {
  start();
  std::string content;
  // 50 three-byte "字" and 50 "x". The 80-character preview is 40 of each, 160 bytes: the cut
  // counts characters, not bytes.
  for (int i = 0; i < 100; ++i) content += (i % 2 == 0) ? "字" : "x";
  ASSERT_EQ(post_text("bob", content, "8001").status, 200);
  std::string preview;
  for (int i = 0; i < 80; ++i) preview += (i % 2 == 0) ? "字" : "x";
  EXPECT_TRUE(listener->wait_for("← bob: " + preview + "\n"));
  EXPECT_EQ(rows().at(0).body, content);
}

TEST_F(ListenTest, MissingCreateTimeStoresZero) {
  start();
  // nullopt leaves CreateTime out of the message altogether.
  ASSERT_EQ(post_text("carol", "no time", "9001", std::nullopt).status, 200);
  std::string bad_time = wecom_sim::text_xml(k_corp, "carol", "bad time", "9002", 1);
  // 14 is the length of "<CreateTime>1<", so the number is replaced by text that does not parse.
  bad_time.replace(bad_time.find("<CreateTime>1<"), 14, "<CreateTime>soon<");
  ASSERT_EQ(post_inner(bad_time, std::to_string(now())).status, 200);
  const auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].at, 0);
  EXPECT_EQ(r[1].at, 0);
}

TEST_F(ListenTest, OtherKindsAndIncompleteMessagesAreAcknowledgedAndDropped) {
  start();
  const std::string ts = std::to_string(now());
  const std::string full = wecom_sim::text_xml(k_corp, "dave", "hello", "1", 1);
  auto without = [&](const std::string& tag) {
    std::string xml = full;
    const std::size_t b = xml.find("<" + tag + ">");
    // The extra 3 covers the "</" and ">" around the closing tag name, so the whole element is
    // erased.
    const std::size_t e = xml.find("</" + tag + ">") + tag.size() + 3;
    return xml.erase(b, e - b);
  };
  std::string lower_kind = full;
  // 6 is the length of "[text]"; the message kind is compared case-sensitively.
  lower_kind.replace(lower_kind.find("[text]"), 6, "[Text]");
  const std::string cases[] = {
      wecom_sim::image_xml(k_corp, "dave", "2", 1),
      wecom_sim::event_xml(k_corp, "dave", 1),
      without("MsgType"),
      lower_kind,
      without("FromUserName"),
      without("Content"),
      without("MsgId"),
      "not xml at all",
  };
  // Each case still gets 200, yet none is stored or announced.
  for (const auto& inner : cases) EXPECT_EQ(post_inner(inner, ts).status, 200) << inner;
  sync_on_warning();
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(count("←"), 0u);
}

TEST_F(ListenTest, BodyRefusals) {
  start();
  auto good =
      *wecom_sim::message_callback(crypto, "/", wecom_sim::text_xml(k_corp, "erin", "hi", "1", 1),
                                   k_corp, std::to_string(now()), "n");
  auto forged = good;
  forged.target.replace(forged.target.find("msg_signature=") + 14, 4, "ffff");
  struct Case {
    std::string name;
    wecom_sim::Callback cb;
    int status;
  };
  const Case cases[] = {
      {"not UTF-8", {good.target, good.body + "\xff"}, 400},
      {"no Encrypt", {good.target, "<xml><Other>x</Other></xml>"}, 400},
      {"empty Encrypt element", {good.target, "<xml><Encrypt/></xml>"}, 400},
      {"empty body", {good.target, ""}, 400},
      {"forged signature", forged, 403},
  };
  for (const auto& c : cases) EXPECT_EQ(send("POST", c.cb).status, c.status) << c.name;
  sync_on_warning();
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(count("callback refused: msg_signature mismatch\n"), 2u);  // forged + the sync
}

TEST_F(ListenTest, PayloadForAnotherCorpIsRefusedWithItsId) {
  start();
  // The receiveid embeds a quote, and the warning must show it escaped inside the quoted id.
  auto cb = *wecom_sim::message_callback(crypto, "/", wecom_sim::text_xml("x", "f", "hi", "1", 1),
                                         "ww-other\"corp", std::to_string(now()), "n");
  EXPECT_EQ(send("POST", cb).status, 403);
  EXPECT_TRUE(listener->wait_for(
      "[WARN tolva_wecom] callback refused: decrypted receiveid \"ww-other\\\"corp\" is not this "
      "corp — encrypted for someone else\n"));
  EXPECT_TRUE(rows().empty());
}

TEST_F(ListenTest, OtherMethodsAre405) {
  start();
  auto cb = handshake("echo");
  // HEAD and PUT get 405 without any handshake processing or log line.
  for (const std::string method : {"HEAD", "PUT"}) {
    EXPECT_EQ(send(method, {cb.target, "<xml/>"}).status, 405) << method;
  }
  EXPECT_EQ(count("handshake"), 0u);
}

// Waits until the clock is early in its second, so that a request sent now
// is handled within the same second.
void align_to_second() {
  using namespace std::chrono;
  // Sleeps into the next second when past the half-second. For example, at 700 ms it sleeps 305 ms
  // and lands 5 ms after the boundary, so test and endpoint read the same second.
  for (;;) {
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    if (ms % 1000 < 500) return;
    std::this_thread::sleep_for(milliseconds(1000 - ms % 1000 + 5));
  }
}

TEST_F(ListenTest, TimestampWindowIsThreeHundredSecondsEitherWay) {
  start();
  struct Case {
    std::int64_t skew;
    int status;
  };
  // The bounds are inclusive: skews of ±300 are accepted, while ±301 and beyond are refused.
  const Case cases[] = {{-300, 200}, {300, 200}, {-301, 403}, {301, 403}, {-100000, 403}};
  int id = 0;
  for (const auto& c : cases) {
    align_to_second();
    const std::string ts = std::to_string(now() + c.skew);
    auto r = post_inner(wecom_sim::text_xml(k_corp, "w", "skew", std::to_string(++id), 1), ts);
    EXPECT_EQ(r.status, c.status) << c.skew;
  }
  sync_on_warning();
  // Only the two in-window posts are stored; the three out-of-window posts each log the window
  // warning.
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(count("[WARN tolva_wecom] callback refused: timestamp outside the ±5 min window\n"),
            3u);
}

TEST_F(ListenTest, TimestampsThatDoNotParseAreNotAged) {
  start();
  // Empty, words, trailing letters, a bare sign and a 20-digit value beyond int64 all fail to
  // parse, so no age check applies and all five are stored.
  const std::string cases[] = {"", "yesterday", "12a", "+", "99999999999999999999"};
  int id = 0;
  for (const auto& ts : cases) {
    auto r = post_inner(wecom_sim::text_xml(k_corp, "t", ts, std::to_string(++id), 1), ts);
    EXPECT_EQ(r.status, 200) << ts;
  }
  // Far-away values that do parse, including ones whose distance overflows.
  for (const std::string ts : {"-9223372036854775808", "9223372036854775807", "+0"}) {
    // "+0" parses as zero, far from the current time. The int64 extremes must also be refused even
    // though their distance from now overflows.
    EXPECT_EQ(post_inner(wecom_sim::text_xml(k_corp, "t", ts, ts, 1), ts).status, 403) << ts;
  }
  EXPECT_EQ(rows().size(), 5u);
}

TEST_F(ListenTest, StoreFailureAsksForRedelivery) {
  start();
  // The trigger aborts every insert with a fixed message, which the warning passes through after
  // "storing a message: ".
  exec(
      "CREATE TRIGGER no_rows BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk on fire'); "
      "END");
  auto cb = *wecom_sim::message_callback(crypto, "/",
                                         wecom_sim::text_xml(k_corp, "gil", "retry me", "5001", 1),
                                         k_corp, std::to_string(now()), "n");
  EXPECT_EQ(send("POST", cb).status, 500);
  EXPECT_TRUE(listener->wait_for(
      "[WARN tolva_wecom] store failed, asking for redelivery: storing a message: disk on fire\n"));
  EXPECT_TRUE(rows().empty());
  exec("DROP TRIGGER no_rows");
  // The same callback, with its timestamp still inside the window, succeeds once the trigger is
  // gone, and is stored and announced.
  EXPECT_EQ(send("POST", cb).status, 200);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_TRUE(listener->wait_for("← gil: retry me\n"));
}

TEST_F(ListenTest, QuietSilencesOnlyTheNotices) {
  // --quiet drops the "←" and handshake notices but keeps warnings and start-up lines.
  start({"--quiet"});
  EXPECT_EQ(send("GET", handshake("e")).status, 200);
  EXPECT_EQ(post_text("hal", "quiet please", "6001").status, 200);
  exec("CREATE TRIGGER no_rows BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'full'); END");
  EXPECT_EQ(post_text("hal", "fails", "6002").status, 500);
  sync_on_warning();
  EXPECT_EQ(rows().size(), 1u);
  const std::string err = listener->err();
  EXPECT_EQ(err.find("←"), std::string::npos) << err;
  EXPECT_EQ(err.find("handshake answered"), std::string::npos) << err;
  EXPECT_NE(err.find("store failed, asking for redelivery: storing a message: full\n"),
            std::string::npos);
  EXPECT_EQ(err.find("listening on http://"), 0u);  // start-up lines stay
}

TEST_F(ListenTest, BodyIsCutAtOneMebibyte) {
  start();
  auto cb = *wecom_sim::message_callback(
      crypto, "/", wecom_sim::text_xml(k_corp, "ivy", "before the cut", "4001", 1), k_corp,
      std::to_string(now()), "n");
  // The body cap is 1 MiB; bytes past it are never read.
  const std::size_t cap = 1024 * 1024;
  // Encrypt ends before the cut; what follows is never looked at.
  std::string padded_after = cb.body + std::string(cap + 1000 - cb.body.size(), ' ');
  EXPECT_EQ(send("POST", {cb.target, padded_after}).status, 200);
  // The cut splits a character: not UTF-8.
  std::string split = std::string(cap - 1, ' ') + "\xE4\xBD\xA0" + cb.body;
  split.replace(0, cb.body.size(), cb.body);
  EXPECT_EQ(send("POST", {cb.target, split}).status, 400);
  // Encrypt starts before the cut and ends after it.
  std::string late = std::string(cap - 20, ' ') + cb.body;
  EXPECT_EQ(send("POST", {cb.target, late}).status, 400);
  // Only the first, uncut request stored a row.
  EXPECT_EQ(rows().size(), 1u);
}

}  // namespace
}  // namespace listen_e2e
