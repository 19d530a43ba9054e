// WeCom's error codes, as this transport tells them apart (`classify`):
//
//   -1                              transport  system busy, try again
//   40001, 40013, 41001, 301002     auth       the corp ID or Secret was refused
//   40014, 42001                    transport  the access token is stale; the
//                                              cache is emptied so the next
//                                              attempt fetches a new one
//   45009                           transport  rate limited
//   40056                           other      bad AgentId
//   60011, 81013, 82001             rejected   the recipient is outside the
//                                              app's visible scope (应用可见范围)
//   60020                           auth       this host's IP is not on the
//                                              app's trusted-IP list
//   anything else                   other
//
// An answer is read whatever its HTTP status: WeCom reports its failures in
// the JSON body, and the status code says nothing more.
#include "wecom/app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace comms_adapter::wecom {

using json = nlohmann::ordered_json;

namespace {

// Reuse time when a grant has no usable expires_in; it equals what 7200 seconds gives after the
// margin below.
constexpr std::uint64_t k_default_reuse_secs = 6900;
constexpr std::uint64_t k_expiry_margin_secs = 300;
// Floor on reuse, so a tiny or zero expires_in still caches the token for a minute instead of
// refetching on every call.
constexpr std::uint64_t k_min_reuse_secs = 60;

// ASCII-only case folding; other bytes must match exactly, and different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_loopback_ipv4(std::string_view host) {
  int parts[4];
  std::size_t i = 0;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (i >= host.size() || host[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) ++i;
    if (i == start) return false;
    // One digit, or no leading zero: other resolvers read 0127 as octal.
    if (i - start > 1 && host[start] == '0') return false;
    // The scan above guarantees one to three digits, so this parse always succeeds.
    std::from_chars(host.data() + start, host.data() + i, parts[k]);
    if (parts[k] > 255) return false;
  }
  return i == host.size() && parts[0] == 127;
}

bool is_loopback_host(std::string_view host) {
  // "[::1]" matches only in this bracketed form, as authority_host returns it.
  return iequals(host, "localhost") || host == "[::1]" || is_loopback_ipv4(host);
}

// One to five ASCII digits within 1..65535; a leading zero is allowed ("08080" is 8080), and five
// digits cannot overflow an int.
bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int n = 0;
  std::from_chars(port.data(), port.data() + port.size(), n);
  return n >= 1 && n <= 65535;
}

// The host of an authority "host[:port]" or "[v6][:port]"; nothing when the
// authority is malformed.
std::optional<std::string_view> authority_host(std::string_view authority) {
  // A bracketed host keeps its brackets and its inside is not checked; otherwise the host runs to
  // the first colon. "[::1]:8080" gives "[::1]"; "h:" fails on the empty port; "[::1]x" fails
  // because the rest does not start with a colon.
  std::string_view host, rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (host.empty() || host == "[]") return std::nullopt;
  if (!rest.empty() && !(rest[0] == ':' && valid_port(rest.substr(1)))) return std::nullopt;
  return host;
}

// Names the setting and the default but never the rejected value.
std::string bad_base_message() {
  return fmt::format(
      "${} must be a plain origin such as {} (an optional port and path; no user info, query "
      "or fragment)",
      k_api_base_env, k_default_api_base);
}

// The JSON document of an answer, or why it is not one: the parser's own
// words without its exception tag, and without the bytes it last read (an
// answer's body is not ours to repeat).
std::expected<json, std::string> decode_json(const HttpAnswer& answer) {
  try {
    return json::parse(answer.body);
  } catch (const json::exception& e) {
    // Drops the "[json.exception.…] " tag and everything from "; last read:" on; when a marker is
    // absent that part stays as it is.
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    what = what.substr(0, what.find("; last read:"));
    return std::unexpected(
        fmt::format("error decoding response body (HTTP {}): {}", answer.status, what));
  }
}

// Saturates at time_point::max instead of overflowing when `secs` exceeds the clock's remaining
// range, as an expires_in near 2^64 would.
std::chrono::steady_clock::time_point expiry_after(std::uint64_t secs) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - now).count();
  if (secs >= static_cast<std::uint64_t>(room)) return clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

}  // namespace

std::expected<std::string, std::string> api_base(std::optional<std::string_view> setting) {
  if (!setting || setting->empty()) return std::string(k_default_api_base);
  std::string_view v = *setting;
  while (v.ends_with('/')) v.remove_suffix(1);
  // Rejects spaces, control bytes, non-ASCII, '?', '#', '@' and backslash; the result is used only
  // after the scheme check, so a wrong scheme reports its own message first.
  const bool plain = std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u >= 0x7F || c == '?' || c == '#' || c == '@' || c == '\\';
  });

  bool https = false;
  std::string_view rest;
  if (v.size() >= 8 && iequals(v.substr(0, 8), "https://")) {
    https = true;
    rest = v.substr(8);
  } else if (v.size() >= 7 && iequals(v.substr(0, 7), "http://")) {
    rest = v.substr(7);
  } else {
    return std::unexpected(fmt::format(
        "${} must be an https URL, or an http URL whose host is a loopback address — the app "
        "Secret travels in the query string",
        k_api_base_env));
  }
  const auto host = authority_host(rest.substr(0, rest.find('/')));
  if (!plain || !host) return std::unexpected(bad_base_message());
  if (!https && !is_loopback_host(*host)) {
    return std::unexpected(fmt::format(
        "${} may use plain http only on a loopback host (127.0.0.1, [::1], localhost) — the app "
        "Secret travels in the query string; use https",
        k_api_base_env));
  }
  return std::string(v);
}

// nlohmann stores non-negative integers as unsigned and negative ones as signed, so both branches
// are needed. A float, a string, a missing errcode or an unsigned value above int64's maximum
// yields -1, which `classify` reports as system busy.
std::int64_t answer_code(const json& answer) {
  if (!answer.is_object()) return -1;
  const auto it = answer.find("errcode");
  if (it == answer.end()) return -1;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return -1;
}

std::string answer_message(const json& answer) {
  if (answer.is_object()) {
    const auto it = answer.find("errmsg");
    if (it != answer.end() && it->is_string()) return it->get<std::string>();
  }
  return "no errmsg";
}

Error classify(std::int64_t code, std::string_view message) {
  switch (code) {
    case -1:
      return Error::transport(fmt::format("wecom system busy: {}", message));
    case 40001:
    case 40013:
    case 41001:
    case 301002:
      return Error::auth(fmt::format("credentials refused ({}): {}", code, message));
    case 40014:
    case 42001:
      // This only words the error; send_now empties the cache itself for these two codes, and only
      // on a message/send answer.
      return Error::transport(fmt::format(
          "access token stale ({}): {} — refetched on the next attempt", code, message));
    case 45009:
      return Error::transport(fmt::format("rate limited ({}): {}", code, message));
    case 40056:
      return Error::other(fmt::format("bad agentid ({}): {}", code, message));
    case 60011:
    case 81013:
    case 82001:
      return Error::rejected(fmt::format(
          "{} ({}) — the user is not in the app's visible scope (应用可见范围) or does not exist",
          message, code));
    case 60020:
      return Error::auth(fmt::format(
          "this host's IP is not on the app's trusted-IP list ({}): {} — add the server's egress "
          "IP in the WeCom admin console (app details → 企业可信IP)",
          code, message));
    default:
      return Error::other(fmt::format("wecom refused ({}): {}", code, message));
  }
}

std::expected<TokenGrant, Error> parse_token_answer(const json& answer) {
  const std::int64_t code = answer_code(answer);
  if (code != 0) return std::unexpected(classify(code, answer_message(answer)));
  const auto token = answer.find("access_token");
  // The token is read in place for the emptiness test; an empty token counts as none.
  if (token == answer.end() || !token->is_string() ||
      token->get_ref<const std::string&>().empty()) {
    return std::unexpected(Error::other("gettoken said ok but carried no token"));
  }
  std::uint64_t reuse = k_default_reuse_secs;
  const auto expires = answer.find("expires_in");
  if (expires != answer.end()) {
    std::optional<std::uint64_t> secs;
    if (expires->is_number_unsigned()) {
      secs = expires->get<std::uint64_t>();
    } else if (expires->is_number_integer() && expires->get<std::int64_t>() >= 0) {
      secs = static_cast<std::uint64_t>(expires->get<std::int64_t>());
    }
    if (secs) {
      // Examples: 7200 gives 6900; 301 gives 1, raised to 60; 200 gives 0, raised to 60.
      reuse = *secs > k_expiry_margin_secs ? *secs - k_expiry_margin_secs : 0;
      reuse = std::max(reuse, k_min_reuse_secs);
    }
  }
  return TokenGrant{token->get<std::string>(), reuse};
}

std::expected<Sent, Error> parse_send_answer(const json& answer) {
  const std::int64_t code = answer_code(answer);
  if (code != 0) return std::unexpected(classify(code, answer_message(answer)));
  // The first non-empty member in this order decides the error; its value is repeated in the text,
  // the URL never is.
  for (const char* member : {"invaliduser", "invalidparty", "invalidtag", "unlicenseduser"}) {
    const auto it = answer.find(member);
    if (it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return std::unexpected(Error::rejected(fmt::format(
          "wecom accepted the call but refused delivery ({}: {}) — the recipient is outside the "
          "app's visible scope, or unlicensed",
          member, it->get_ref<const std::string&>())));
    }
  }
  const auto id = answer.find("msgid");
  // A missing or non-string msgid still counts as sent, with an empty id.
  if (id != answer.end() && id->is_string()) return Sent{id->get<std::string>()};
  return Sent{};
}

std::string scrub(std::string_view description, std::string_view url) {
  std::string out(description);
  auto erase_all = [&out](std::string_view needle) {
    if (needle.empty()) return;
    // Searching again from the erase point catches matches that the removal joined together; the
    // empty-needle guard keeps find from matching the same spot forever.
    for (auto pos = out.find(needle); pos != std::string::npos; pos = out.find(needle, pos)) {
      out.erase(pos, needle.size());
    }
  };
  erase_all(url);
  const auto q = url.find('?');
  // Example: for ".../gettoken?corpid=a&corpsecret=b", the whole URL goes in the first pass and a
  // bare "corpid=a&corpsecret=b" in the second. A URL without '?' gets only the first pass.
  if (q != std::string_view::npos) erase_all(url.substr(q + 1));
  return out;
}

AppChannel::AppChannel(std::string corp_id, std::int64_t agent_id, std::string secret,
                       std::string base, Timeouts timeouts)
    : m_corp_id(std::move(corp_id)),
      m_secret(std::move(secret)),
      m_base(std::move(base)),
      m_client(std::make_shared<HttpClient>(timeouts)),
      m_agent_id(agent_id),
      m_cache(std::make_unique<TokenCache>()) {}

std::future<std::expected<std::string, Error>> AppChannel::token() {
  // The lambda holds `this`, so the channel must outlive the future; each call runs on its own
  // thread.
  return std::async(std::launch::async, [this] { return token_now(); });
}

std::future<std::expected<Sent, Error>> AppChannel::send(const Outbound& out) {
  // `out` is captured by copy, so the caller's Outbound may go away before the future is ready.
  return std::async(std::launch::async, [this, out] { return send_now(out); });
}

std::future<Health> AppChannel::health() {
  return std::async(std::launch::async, [this]() -> Health {
    // Up only shows that a token is at hand, possibly from the cache with no request at all.
    if (auto t = token_now(); !t) return Down{t.error().display()};
    return Up{};
  });
}

ChannelInfo AppChannel::describe() const {
  ChannelInfo info;
  info.account = m_corp_id;
  info.platform = Platform{"wecom"};
  info.details = {{"agentid", std::to_string(m_agent_id)}, {"transport", "self-built-app"}};
  // send_now checks these flags; with text alone allowed, its std::get of TextBody cannot throw.
  info.capabilities =
      Capabilities{.text = true, .media = false, .groups = false, .templates = false};
  return info;
}

std::expected<std::string, Error> AppChannel::token_now() {
  {
    // The lock covers the cache read only, so two callers with a stale cache may both fetch; the
    // later store overwrites the earlier.
    std::lock_guard lock(m_cache->mutex);
    const auto& cached = m_cache->token;
    if (cached && std::chrono::steady_clock::now() < cached->expires_at) return cached->token;
  }
  // The Secret sits in this URL's query, which is why every transport-level error below passes
  // through scrub with it.
  const std::string url = fmt::format("{}/cgi-bin/gettoken?corpid={}&corpsecret={}", m_base,
                                      form_encode(m_corp_id), form_encode(m_secret));
  const auto answer = m_client->get(url);
  if (!answer) return std::unexpected(Error::transport("gettoken: " + scrub(answer.error(), url)));
  const auto doc = decode_json(*answer);
  if (!doc) {
    return std::unexpected(Error::transport("gettoken answer: " + scrub(doc.error(), url)));
  }
  auto grant = parse_token_answer(*doc);
  if (!grant) return std::unexpected(grant.error());
  std::lock_guard lock(m_cache->mutex);
  // The cache copies the token before the return moves it out; in the other order the cache would
  // keep a moved-from string.
  m_cache->token = CachedToken{grant->token, expiry_after(grant->reuse_secs)};
  return std::move(grant->token);
}

void AppChannel::forget_token() {
  std::lock_guard lock(m_cache->mutex);
  m_cache->token.reset();
}

std::expected<Sent, Error> AppChannel::send_now(const Outbound& out) {
  // Checked before the token, so a message this channel cannot carry never reaches the network.
  if (auto ok = describe().capabilities.permits(out); !ok) return std::unexpected(ok.error());
  const auto token = token_now();
  if (!token) return std::unexpected(token.error());

  const auto& text = std::get<TextBody>(out.body).text;
  json body;
  body["touser"] = out.to.id;
  body["msgtype"] = "text";
  body["agentid"] = m_agent_id;
  body["text"] = json{{"content", text}};
  body["safe"] = 0;
  // The texts come in as UTF-8; `replace` only keeps a stray byte from throwing.
  const std::string payload = body.dump(-1, ' ', false, json::error_handler_t::replace);

  const std::string url =
      fmt::format("{}/cgi-bin/message/send?access_token={}", m_base, form_encode(*token));
  const auto answer = m_client->post_json(url, payload);
  if (!answer) {
    return std::unexpected(Error::transport("message/send: " + scrub(answer.error(), url)));
  }
  const auto doc = decode_json(*answer);
  if (!doc) {
    return std::unexpected(Error::transport("message/send answer: " + scrub(doc.error(), url)));
  }
  const std::int64_t code = answer_code(*doc);
  // Read again here because parse_send_answer cannot touch the cache; this send still fails, and
  // only the next attempt fetches a fresh token.
  if (code == 40014 || code == 42001) forget_token();
  return parse_send_answer(*doc);
}

}  // namespace comms_adapter::wecom
