// Shared ground for the `listen` end-to-end tests: a temporary fleet home
// with the callback credentials, a listener on a free loopback port, the
// test's own copy of the app's crypto to play WeCom with, and the store
// read back through SQLite.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e.hpp"
#include "listener.hpp"
#include "paths.hpp"
#include "sim.hpp"
#include "store.hpp"

namespace listen_e2e {

using comms_adapter::wecom::CallbackCrypto;

// The listener gets these three credentials through cred_env(), and the fixture's crypto is built
// from the same three values, so every callback the test signs or encrypts matches what the
// listener expects.
inline const std::string k_token = "tolva-test-token";
inline const std::string k_key = "jWmYm7qr5nMoAUwZRjGtBxmz3KA1tkAj3ykkR6q2B2C";
inline const std::string k_corp = "ww0123456789abcdef";

// Tests copy this and change entries: setting one to nullopt drops that variable from the child's
// environment, because Listener only exports entries that hold a value.
inline e2e::Env cred_env() {
  return {{"WECOM_CALLBACK_TOKEN", k_token},
          {"WECOM_ENCODING_AES_KEY", k_key},
          {"WECOM_CORP_ID", k_corp}};
}

// Used as the signed timestamp of each callback, so every request carries the current time rather
// than a fixed one.
inline std::int64_t now() { return wecom::now_secs(); }

// One row of the messages table, with fields in the same order as the SELECT in rows(); is_group
// and from_me are read back as integers.
struct Row {
  std::string platform_id, from_id;
  std::optional<std::string> display;
  std::int64_t is_group = 0, from_me = 0;
  std::string body;
  std::int64_t at = 0, seen_at = 0;
};

// Each test gets its own temporary home, port and crypto object. start() must come before send,
// count or sync_on_warning, because count() dereferences listener.
class ListenTest : public ::testing::Test {
 protected:
  e2e::TempDir home;
  int port = e2e::free_port();
  std::unique_ptr<e2e::Listener> listener;
  // Built from the same three constants as cred_env(), so handshakes and messages it produces
  // match a listener started with the default environment.
  CallbackCrypto crypto = *CallbackCrypto::create(k_token, k_key, k_corp);

  std::filesystem::path db_path() const {
    // Listener points TOLVA_HOME at home/fleet, so the listener's store is expected at this path
    // inside that fleet home.
    return home.path() / "fleet" / "var" / "wecom" / "messages.db";
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", port); }
  std::string origin() const { return "http://" + address(); }

  void start(std::vector<std::string> args = {}, e2e::Env env = cred_env()) {
    args.insert(args.begin(), {"--bind", address()});
    listener = std::make_unique<e2e::Listener>(home.path(), args, env);
    // ASSERT only leaves this helper, but the failure is recorded and the listener's stderr is
    // printed with it.
    ASSERT_TRUE(listener->started()) << listener->err();
  }

  wecom_sim::Reply send(std::string_view method, const wecom_sim::Callback& cb) {
    return wecom_sim::send(origin(), method, cb);
  }

  // A POST carrying `inner`, signed with `timestamp`.
  wecom_sim::Reply post_inner(const std::string& inner, const std::string& timestamp,
                              const std::string& path = "/") {
    // EXPECT is used rather than ASSERT because this helper returns a value; the optional is then
    // dereferenced unchecked.
    auto cb = wecom_sim::message_callback(crypto, path, inner, k_corp, timestamp, "n0nce");
    EXPECT_TRUE(cb);
    return send("POST", *cb);
  }

  wecom_sim::Reply post_text(const std::string& from, const std::string& content,
                             const std::string& msg_id,
                             std::optional<std::int64_t> create_time = 1700000000) {
    return post_inner(wecom_sim::text_xml(k_corp, from, content, msg_id, create_time),
                      std::to_string(now()));
  }

  wecom_sim::Callback handshake(const std::string& echo, const std::string& path = "/") {
    return *wecom_sim::handshake(crypto, path, echo, std::to_string(now()), "n0nce");
  }

  // A request whose warning marks that everything before it has been written.
  void sync_on_warning() {
    static int n = 0;
    // The static counter gives every call a fresh nonce and Encrypt text, so no two sync requests
    // are identical.
    const std::string nonce = fmt::format("sync{}", ++n);
    wecom_sim::Callback cb{"/?msg_signature=forged&timestamp=1&nonce=" + nonce,
                           "<xml><Encrypt>" + nonce + "</Encrypt></xml>"};
    // Counted before sending so that refusals already in the log cannot end the wait early.
    const std::size_t before = count("callback refused: msg_signature mismatch");
    EXPECT_EQ(send("POST", cb).status, 403);
    // Waits at most 5 s for the count to rise; a new refusal line shows that everything logged
    // before it has been written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count("callback refused: msg_signature mismatch") == before &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::size_t count(std::string_view needle) {
    const std::string err = listener->err();
    std::size_t n = 0;
    // Each search resumes one character past the last hit, so overlapping hits count: "aa" in
    // "aaa" counts 2.
    for (std::size_t i = err.find(needle); i != std::string::npos; i = err.find(needle, i + 1)) ++n;
    return n;
  }

  std::vector<Row> rows() {
    std::vector<Row> out;
    // Returns empty when the listener has not created the store yet.
    if (!std::filesystem::exists(db_path())) return out;
    // A fresh connection each call, so rows committed by the listener since the last call are
    // seen.
    auto db = wecom::store::open_messages(db_path());
    EXPECT_TRUE(db) << db.error();
    auto st = db->prepare(
        "SELECT platform_id, from_id, display, is_group, from_me, body, at, seen_at FROM messages "
        "ORDER BY rowid");
    EXPECT_TRUE(st);
    // value_or(false) ends the loop on an error from step() just as it does at the end of the
    // rows.
    while (st->step().value_or(false)) {
      out.push_back(Row{st->column_text(0), st->column_text(1), st->column_optional_text(2),
                        st->column_int64(3), st->column_int64(4), st->column_text(5),
                        st->column_int64(6), st->column_int64(7)});
    }
    return out;
  }

  // Runs `sql` on the store from a second connection, as another process would.
  void exec(const std::string& sql) {
    auto db = wecom::store::open_messages(db_path());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec(sql));
  }
};

}  // namespace listen_e2e
