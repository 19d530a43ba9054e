// The WeCom (企业微信) self-built-app transport: it speaks to the WeCom server
// API as one app of one corp. Every call needs an access token, which WeCom
// issues for the corp ID and the app's Secret; the transport caches it in
// memory (never on disk) and reuses it until shortly before it expires.
//
// Both request URLs carry a secret in their query (`corpsecret` for
// /cgi-bin/gettoken, `access_token` for /cgi-bin/message/send), so no error
// text of this transport ever contains a request URL, and the Secret and the
// token never appear in a message, an error or a log line.
//
// The pure pieces (`parse_token_answer`, `parse_send_answer`, `classify`,
// `scrub`, `api_base`) take values and return values; only the transport
// itself goes to the network, through `HttpClient`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "channel.hpp"
#include "wecom/http.hpp"

namespace comms_adapter::wecom {

// WeCom's public API origin.
inline constexpr std::string_view k_default_api_base = "https://qyapi.weixin.qq.com";
// The setting that replaces it (private deployments, tests).
inline constexpr std::string_view k_api_base_env = "TOLVA_WECOM_API_BASE";
// WeCom keeps at most this many bytes (UTF-8) of a text message's content.
inline constexpr std::size_t k_text_limit = 2048;

// The API origin from the setting's value: the default when unset or empty;
// else the value without trailing slashes, which must be an https URL, or an
// http URL whose host is a loopback address (127.0.0.0/8, [::1], localhost),
// all ASCII, with no user info, query or fragment. The error names the
// setting and never repeats its value.
[[nodiscard]] std::expected<std::string, std::string> api_base(
    std::optional<std::string_view> setting);

// What /cgi-bin/gettoken granted: the token, and for how long to reuse it.
struct TokenGrant {
  std::string token;
  std::uint64_t reuse_secs = 0;
};

// WeCom's error code (-1 when absent or not a signed 64-bit JSON integer)
// and message ("no errmsg" when absent or not a string).
[[nodiscard]] std::int64_t answer_code(const nlohmann::ordered_json& answer);
[[nodiscard]] std::string answer_message(const nlohmann::ordered_json& answer);

// A gettoken answer: `classify` for a non-zero code; `other` "gettoken said
// ok but carried no token" without a non-empty token; reuse = expires_in -
// 300 (at least 60), or 6900 when expires_in is absent or not a
// non-negative integer.
[[nodiscard]] std::expected<TokenGrant, Error> parse_token_answer(
    const nlohmann::ordered_json& answer);

// A message/send answer: `classify` for a non-zero code; `rejected` when a
// delivery-refusal member (invaliduser, invalidparty, invalidtag,
// unlicenseduser, in that order) is a non-empty string; else `Sent` with
// `msgid` (empty when absent or not a string).
[[nodiscard]] std::expected<Sent, Error> parse_send_answer(const nlohmann::ordered_json& answer);

// WeCom's error code and message as an `Error` (the table in app.cpp).
[[nodiscard]] Error classify(std::int64_t code, std::string_view message);

// The client's failure description with every trace of the request URL
// removed: the whole URL, and its query string wherever it appears alone.
[[nodiscard]] std::string scrub(std::string_view description, std::string_view url);

class AppChannel final : public Channel {
 public:
  // An empty token cache; contacts nothing. `base` is the API origin without
  // a trailing slash (see `api_base`).
  AppChannel(std::string corp_id, std::int64_t agent_id, std::string secret,
             std::string base = std::string(k_default_api_base), Timeouts timeouts = {});
  // Movable while no operation runs; operations borrow the transport.
  AppChannel(AppChannel&&) = default;
  AppChannel& operator=(AppChannel&&) = default;

  // The cached token while it is fresh, else a new one from gettoken.
  [[nodiscard]] std::future<std::expected<std::string, Error>> token();

  [[nodiscard]] std::future<std::expected<Sent, Error>> send(const Outbound& out) override;
  [[nodiscard]] std::future<Health> health() override;
  [[nodiscard]] ChannelInfo describe() const override;

 private:
  struct CachedToken {
    std::string token;
    std::chrono::steady_clock::time_point expires_at;
  };

  [[nodiscard]] std::expected<std::string, Error> token_now();
  [[nodiscard]] std::expected<Sent, Error> send_now(const Outbound& out);
  void forget_token();

  std::string m_corp_id;
  std::string m_secret;
  std::string m_base;
  std::shared_ptr<HttpClient> m_client;
  std::int64_t m_agent_id;

  // The one piece of mutable state. The lock guards the cache only and is
  // never held across a request. Behind a pointer so the transport can move.
  struct TokenCache {
    std::mutex mutex;
    std::optional<CachedToken> token;
  };
  std::unique_ptr<TokenCache> m_cache;
};

}  // namespace comms_adapter::wecom
