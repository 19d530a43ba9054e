// `listen` under abuse and under SIGKILL: bad requests are answered (or
// their connections closed) while good clients go on being served, nothing
// of theirs reaches the store, and every callback answered 200 survives a
// kill.
#include <signal.h>

#include <atomic>
#include <map>
#include <random>
#include <set>

#include "listen_fixture.hpp"

namespace listen_e2e {
namespace {

using std::chrono::milliseconds;

// What an HTTP/1.1 answer must start with, or nothing at all (closed).
bool answered_4xx_or_closed(const std::string& reply) {
  // An empty reply covers both a closed connection and no answer within raw_exchange's timeout.
  return reply.empty() || reply.starts_with("HTTP/1.1 4");
}

// A well-behaved client keeps posting on its own thread while ten abusive raw connections run in
// parallel; it must never fail, and no abuser may get a row stored.
TEST_F(ListenTest, BadRequestsDoNotDisturbGoodClients) {
  start({"--quiet"});
  std::atomic<bool> abuse_done{false};
  std::vector<std::string> good_failures;
  int good_sent = 0;
  std::thread good([&] {
    // A steady good client: handshakes and text messages, fresh connections.
    while (!abuse_done || good_sent < 20) {
      // good_sent counts the POSTs sent; each should become exactly one stored row.
      const std::string id = fmt::format("good-{}", good_sent++);
      auto r = post_text("good", "still served " + id, id);
      if (r.status != 200) good_failures.push_back(id + ": " + std::to_string(r.status) + r.error);
      auto h = send("GET", handshake(id));
      if (h.status != 200 || h.body != id) good_failures.push_back(id + " handshake");
    }
  });

  // A correctly signed handshake target, so the 100 KB headers request can fail only because of
  // its header size.
  const std::string ok_target = handshake("x").target;
  auto forged = *wecom_sim::message_callback(
      crypto, "/", wecom_sim::text_xml(k_corp, "evil", "forged", "evil-1", 1), k_corp,
      std::to_string(now()), "n");
  // The 14 characters of "msg_signature=" are skipped and the next six are zeroed, so the body and
  // the other parameters stay valid while the signature no longer matches.
  forged.target.replace(forged.target.find("msg_signature=") + 14, 6, "000000");
  struct Abuse {
    std::string name;
    std::vector<std::string> chunks;
    milliseconds pause{0};
  };
  // The 10 MiB body goes as a second chunk after a head that declares its full length.
  const std::string big_body(10 * 1024 * 1024, 'A');
  const std::vector<Abuse> abuses{
      {"garbage request line", {"GARBAGE\r\n\r\n"}},
      {"no target", {"GET\r\n\r\n"}},
      {"binary noise", {std::string("\x00\x01\x02\xff\r\n\r\n", 8)}},
      {"unknown version", {"GET / HTTP/7.0\r\n\r\n"}},
      {"request line of 20 KB", {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n"}},
      {"100 KB of headers",
       {"GET " + ok_target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " +
        std::string(100 * 1024, 'h') + "\r\n\r\n"}},
      {"10 MB body",
       {fmt::format("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {}\r\n\r\n",
                    big_body.size()),
        big_body}},
      {"forged signature",
       {fmt::format(
           "POST {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
           forged.target, forged.body.size(), forged.body)}},
      {"body not UTF-8",
       {"POST /?msg_signature=a&timestamp=1&nonce=2 HTTP/1.1\r\nHost: x\r\nConnection: "
        "close\r\nContent-Length: 32\r\n\r\n"
        "<xml><Encrypt>\xff\xfe</Encrypt></xml>"}},
      // One byte per second for the first bytes, then the rest: answered,
      // and nobody waits for it meanwhile.
      {"slow client",
       {"H", "E", "A", "D / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
       milliseconds(1000)},
  };
  std::map<std::string, std::string> replies;
  std::mutex mutex;
  std::vector<std::thread> abusers;
  for (const auto& a : abuses) {
    abusers.emplace_back([&, a] {
      auto reply = e2e::raw_exchange(port, a.chunks, a.pause, milliseconds(6000));
      // Each abuser writes to the shared map from its own thread, so the writes are serialized.
      std::lock_guard lock(mutex);
      replies[a.name] = reply;
    });
  }
  for (auto& t : abusers) t.join();
  // Set only after every abuser has joined, so the good client runs for the whole length of the
  // abuse.
  abuse_done = true;
  good.join();

  EXPECT_TRUE(good_failures.empty()) << good_failures.front();
  for (const auto& a : abuses) {
    const std::string& reply = replies[a.name];
    EXPECT_TRUE(answered_4xx_or_closed(reply)) << a.name << ": " << reply.substr(0, 80);
  }
  EXPECT_TRUE(replies["forged signature"].starts_with("HTTP/1.1 403"))
      << replies["forged signature"];
  EXPECT_TRUE(replies["body not UTF-8"].starts_with("HTTP/1.1 400"));
  EXPECT_TRUE(replies["10 MB body"].starts_with("HTTP/1.1 400"));
  // A complete HEAD request is expected to be answered with 405.
  EXPECT_TRUE(replies["slow client"].starts_with("HTTP/1.1 405")) << replies["slow client"];
  EXPECT_TRUE(replies["100 KB of headers"].starts_with("HTTP/1.1 400"));

  // Only the good client's messages were stored, and the server still runs.
  const auto stored = rows();
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(good_sent));
  for (const auto& r : stored) EXPECT_EQ(r.from_id, "good");
  EXPECT_EQ(send("GET", handshake("alive")).body, "alive");
  // With WNOHANG, waitpid returns 0 while the child is still running.
  EXPECT_EQ(waitpid(listener->pid(), nullptr, WNOHANG), 0);
}

// Three rounds each run four clients, then SIGKILL the listener after a random 100–400 ms; a
// fourth listener then reopens the same store.
TEST_F(ListenTest, EveryAnsweredCallbackSurvivesSigkill) {
  std::mt19937 rng(std::random_device{}());
  // Holds every callback built, answered or not; answered holds only the MsgIds that got 200.
  std::map<std::string, wecom_sim::Callback> sent;  // by MsgId
  std::set<std::string> answered;
  for (int round = 0; round < 3; ++round) {
    start({"--quiet"});
    std::mutex mutex;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        for (int n = 0; !stop; ++n) {
          // Ids such as r2-c3-17 stay unique across rounds and clients.
          const std::string id = fmt::format("r{}-c{}-{}", round, c, n);
          auto cb = *wecom_sim::message_callback(
              crypto, "/", wecom_sim::text_xml(k_corp, "dur", "message " + id, id, 1), k_corp,
              std::to_string(now()), "n");
          {
            std::lock_guard lock(mutex);
            // Recorded before sending, so a request that is in flight at the kill can still be
            // redelivered later.
            sent[id] = cb;
          }
          if (send("POST", cb).status == 200) {
            std::lock_guard lock(mutex);
            answered.insert(id);
          }
        }
      });
    }
    std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(100, 400)(rng)));
    // The kill comes before stop, so clients are cut off mid-request; their sends do not return
    // 200 and are not counted as answered.
    listener->kill();
    stop = true;
    for (auto& t : clients) t.join();
  }
  start({"--quiet"});
  std::set<std::string> stored_ids;
  for (const auto& r : rows()) stored_ids.insert(r.platform_id);
  for (const auto& id : answered) EXPECT_TRUE(stored_ids.contains(id)) << id << " was lost";
  // Guards against a pass that checks nothing because almost nothing was answered.
  ASSERT_GT(answered.size(), 10u);

  // WeCom redelivers whatever was not answered; each is stored exactly once.
  for (const auto& [id, cb] : sent) {
    if (!answered.contains(id)) {
      // Some of these may already be stored (written but never answered); each resend must still
      // be answered 200.
      EXPECT_EQ(send("POST", cb).status, 200) << id;
    }
  }
  // Resends the first callback in MsgId order, which is already stored, to check that a duplicate
  // is accepted without adding a row.
  EXPECT_EQ(send("POST", sent.begin()->second).status, 200);
  const auto final_rows = rows();
  // An equal count together with unique platform_ids means exactly one row per sent MsgId.
  EXPECT_EQ(final_rows.size(), sent.size());
  std::set<std::string> unique;
  for (const auto& r : final_rows) unique.insert(r.platform_id);
  EXPECT_EQ(unique.size(), final_rows.size());
}

}  // namespace
}  // namespace listen_e2e
