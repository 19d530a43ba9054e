// Plays WeCom: builds callbacks the way WeCom sends them (inner message XML,
// sealed into the Encrypt element, signed into the query string) and the
// URL-verification handshake, and posts them over HTTP. Used by the
// wecom-sim tool, the end-to-end tests and the benchmark.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "wecom/crypto.hpp"

namespace wecom_sim {

using comms_adapter::wecom::CallbackCrypto;

// A request as it goes on the wire: path with query, and the body.
struct Callback {
  std::string target;
  std::string body;
};

// Text wrapped in CDATA sections; a "]]>" inside is split across two.
[[nodiscard]] std::string cdata(std::string_view text);

// Percent-encodes everything outside [A-Za-z0-9-._~].
[[nodiscard]] std::string url_encode(std::string_view text);

// The decrypted XML of a text message. `create_time` absent: no element.
[[nodiscard]] std::string text_xml(std::string_view corp_id, std::string_view from,
                                   std::string_view content, std::string_view msg_id,
                                   std::optional<std::int64_t> create_time);
// An image message and an app event, which the endpoint acknowledges and drops.
[[nodiscard]] std::string image_xml(std::string_view corp_id, std::string_view from,
                                    std::string_view msg_id, std::int64_t create_time);
[[nodiscard]] std::string event_xml(std::string_view corp_id, std::string_view from,
                                    std::int64_t create_time);

// A POST callback carrying `inner` for `receive_id`, signed with `timestamp`
// and `nonce` exactly as given. Error: no randomness.
[[nodiscard]] std::expected<Callback, std::string> message_callback(
    const CallbackCrypto& crypto, std::string_view path, std::string_view inner,
    std::string_view receive_id, std::string_view timestamp, std::string_view nonce);

// A GET handshake whose echostr decrypts to `echo`.
[[nodiscard]] std::expected<Callback, std::string> handshake(const CallbackCrypto& crypto,
                                                             std::string_view path,
                                                             std::string_view echo,
                                                             std::string_view timestamp,
                                                             std::string_view nonce);

// A fresh nonce: ten random decimal digits.
[[nodiscard]] std::string nonce();

// An HTTP answer; status 0 when the request could not be made.
struct Reply {
  int status = 0;
  std::string body;
  std::string error;  // why no answer came, when status is 0
};

// Splits "http://host:port/path" into the origin and the path ("/" when none).
struct Url {
  std::string origin;
  std::string path;
};
[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view url);

// One request on a fresh connection.
[[nodiscard]] Reply send(const std::string& origin, std::string_view method, const Callback& cb);

}  // namespace wecom_sim
