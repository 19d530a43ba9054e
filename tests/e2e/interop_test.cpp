// Interop with WeCom's own crypto package for Node (@wecom/crypto, installed
// by `scripts/setup test` into tests/interop/node_modules): what it signs and
// encrypts, the running endpoint accepts; what our test tool encrypts, it
// decrypts.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "listen_fixture.hpp"
#include "wecom/seal.hpp"

namespace listen_e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Tries each PATH entry in order for an executable file of that name, with a fixed default list
// when PATH is unset. An empty entry yields the bare name, checked against the working directory.
// The result is an empty string if nothing matches.
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    // The last entry has no colon, so rest becomes empty and the loop ends.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return {};
}

fs::path interop_dir() {
  // Without TOLVA_SOURCE_DIR, the interop directory is looked up relative to the working
  // directory.
  const char* src = std::getenv("TOLVA_SOURCE_DIR");
  return fs::path(src != nullptr ? src : ".") / "tests" / "interop";
}

// Message texts: empty, Chinese and emoji, every length from 0 to 99 (so the
// frame ends at every offset of a 32-byte block), and 300 KB.
std::vector<std::string> messages() {
  std::vector<std::string> m{"", "你好，世界 🌏 — ünïcödé", "line\r\nbreaks\rand\nmore"};
  std::string grow;
  for (int i = 0; i < 100; ++i) {
    // Pushed before the append, so the first entry is the empty string and the last has 99 letters
    // cycling a to z.
    m.push_back(grow);
    grow += static_cast<char>('a' + i % 26);
  }
  std::string big;
  while (big.size() < 300 * 1024) big += "三百千字节 message body; ";
  m.push_back(big);
  return m;
}

// Sends one job to the Node script and returns its parsed reply. The reply holds "encrypted" and
// "decrypted" arrays in the order of the job's lists. Parsing without exceptions turns malformed
// output into a discarded value, which fails the test.
ordered_json run_node(const ordered_json& job) {
  const std::string node = find_on_path("node");
  if (node.empty()) ADD_FAILURE() << "node is not on PATH: run scripts/setup test";
  const fs::path script = interop_dir() / "wecom_crypto.js";
  if (!fs::exists(interop_dir() / "node_modules" / "@wecom" / "crypto")) {
    ADD_FAILURE() << "@wecom/crypto is not installed in " << interop_dir()
                  << ": run scripts/setup test";
    return {};
  }
  // The serialised job goes in as e2e::run's fourth argument, for the script to read.
  const auto r = e2e::run(node, {script.string()}, {}, job.dump());
  EXPECT_EQ(r.status, 0) << r.err;
  auto out = ordered_json::parse(r.out, nullptr, false);
  EXPECT_FALSE(out.is_discarded()) << r.out.substr(0, 200);
  return out;
}

TEST_F(ListenTest, AcceptsWhatWeComsPackageSignsAndEncrypts) {
  start({"--quiet"});
  const auto texts = messages();
  ordered_json job{{"key", k_key},
                   {"token", k_token},
                   {"encrypt", ordered_json::array()},
                   {"decrypt", ordered_json::array()}};
  // All messages share one current timestamp, so each stays inside the endpoint's age window.
  const std::string ts = std::to_string(now());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The nonce n<i> and platform id node-<i> tie each encrypted reply and stored row back to text
    // i.
    job["encrypt"].push_back(
        {{"message", wecom_sim::text_xml(k_corp, "node", texts[i], "node-" + std::to_string(i), 1)},
         {"id", k_corp},
         {"timestamp", ts},
         {"nonce", "n" + std::to_string(i)}});
  }
  // The first echo is the same text the documented vector decrypts to. The encrypted form of the
  // empty echo is not empty, so it passes the check that refuses an empty echostr.
  const std::vector<std::string> echoes{"1616140317555161061", "回声 echo", ""};
  for (const auto& e : echoes) {
    job["encrypt"].push_back({{"message", e}, {"id", k_corp}, {"timestamp", ts}, {"nonce", "h"}});
  }
  const auto out = run_node(job);
  ASSERT_EQ(out["encrypted"].size(), texts.size() + echoes.size());

  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& e = out["encrypted"][i];
    // The signature, timestamp and nonce go in the query; the ciphertext goes inside the Encrypt
    // element's CDATA.
    wecom_sim::Callback cb{
        fmt::format("/?msg_signature={}&timestamp={}&nonce=n{}", e["signature"].get<std::string>(),
                    ts, i),
        "<xml><Encrypt><![CDATA[" + e["encrypt"].get<std::string>() + "]]></Encrypt></xml>"};
    EXPECT_EQ(send("POST", cb).status, 200) << "message " << i;
  }
  for (std::size_t i = 0; i < echoes.size(); ++i) {
    const auto& e = out["encrypted"][texts.size() + i];
    // The echostr is URL-encoded because base64 can contain "+", "/" and "=", and an unescaped "+"
    // would arrive as a space.
    wecom_sim::Callback cb{fmt::format("/?msg_signature={}&timestamp={}&nonce=h&echostr={}",
                                       e["signature"].get<std::string>(), ts,
                                       wecom_sim::url_encode(e["encrypt"].get<std::string>())),
                           ""};
    const auto r = send("GET", cb);
    EXPECT_EQ(r.status, 200) << echoes[i];
    EXPECT_EQ(r.body, echoes[i]);
  }
  const auto stored = rows();
  // Only the text messages are stored; the handshakes add no rows.
  ASSERT_EQ(stored.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(stored[i].platform_id, "node-" + std::to_string(i));
    EXPECT_EQ(stored[i].body, texts[i]) << "message " << i;
  }
}

TEST(Interop, WeComsPackageDecryptsWhatOurToolEncrypts) {
  const auto crypto = *CallbackCrypto::create(k_token, k_key, k_corp);
  const auto texts = messages();
  ordered_json job{{"key", k_key},
                   {"token", k_token},
                   {"encrypt", ordered_json::array()},
                   {"decrypt", ordered_json::array()}};
  for (const auto& t : texts) {
    // Each message is sealed with a fresh random16 value.
    job["decrypt"].push_back(
        comms_adapter::wecom::seal(crypto.aes_key(), *comms_adapter::wecom::random16(), t, k_corp));
  }
  const auto out = run_node(job);
  ASSERT_EQ(out["decrypted"].size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& d = out["decrypted"][i];
    // The script reports a failed decryption as an "error" field on that entry.
    ASSERT_FALSE(d.contains("error")) << i << ": " << d["error"];
    EXPECT_EQ(d["message"].get<std::string>(), texts[i]) << "message " << i;
    EXPECT_EQ(d["id"].get<std::string>(), k_corp);
  }
}

TEST(Interop, WeComsPackageReadsTheDocumentedVector) {
  // The documented handshake vector, through the package's own functions.
  ordered_json job{
      {"key", "jWmYm7qr5nMoAUwZRjGtBxmz3KA1tkAj3ykkR6q2B2C"},
      {"token", "QDG6eK"},
      {"encrypt", ordered_json::array()},
      {"decrypt",
       {"P9nAzCzyDtyTWESHep1vC5X9xho/qYX3Zpb4yKa9SKld1DsH3Iyt3tP3zNdtp+4RPcs8TgAE7OaBO+"
        "FZXvnaqQ=="}}};
  const auto out = run_node(job);
  ASSERT_EQ(out["decrypted"].size(), 1u);
  EXPECT_EQ(out["decrypted"][0]["message"], "1616140317555161061");
  EXPECT_EQ(out["decrypted"][0]["id"], "wx5823bf96d3bd56c7");
}

}  // namespace
}  // namespace listen_e2e
