#include "callback.hpp"

#include <spdlog/spdlog.h>

#include <charconv>

#include "decode.hpp"
#include "text/text.hpp"

namespace wecom {
namespace {

namespace text = tolva_core::text;

constexpr std::size_t k_preview_chars = 80;

// The first `n` Unicode scalar values of valid UTF-8 `s`.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) (void)text::next_code_point(s, i);
  return s.substr(0, i);
}

Answer handshake(const CallbackContext& ctx, const QueryPairs& query) {
  const std::string echostr = query_value(query, "echostr");
  if (echostr.empty()) return {400, {}};
  auto echo =
      ctx.crypto.verify_url(query_value(query, "msg_signature"), query_value(query, "timestamp"),
                            query_value(query, "nonce"), echostr);
  if (!echo) {
    spdlog::warn("handshake refused: {}", echo.error().display());
    return {403, {}};
  }
  if (ctx.verbose == Verbose::yes) ctx.notice("URL verification handshake answered");
  return {200, std::move(*echo)};
}

// One row through the kept insert statement, prepared when first needed (a
// store whose table does not fit fails here, per message, not at start-up).
std::expected<int, std::string> store_row(CallbackContext& ctx, const comms_adapter::Inbound& msg) {
  if (!ctx.insert) {
    auto prepared = store::prepare_insert(ctx.db);
    if (!prepared) return std::unexpected("storing a message: " + prepared.error());
    ctx.insert = std::move(*prepared);
  }
  return store::insert_message(ctx.db, *ctx.insert, msg, ctx.now());
}

Answer message(CallbackContext& ctx, const QueryPairs& query, const CallbackRequest& req) {
  if (!req.body_ok || !text::is_valid_utf8(req.body)) return {400, {}};
  const auto encrypt = xml_field(req.body, "Encrypt");
  if (!encrypt) return {400, {}};
  const std::string timestamp = query_value(query, "timestamp");
  auto inner = ctx.crypto.verify_and_decrypt(query_value(query, "msg_signature"), timestamp,
                                             query_value(query, "nonce"), *encrypt);
  if (!inner) {
    spdlog::warn("callback refused: {}", inner.error().display());
    return {403, {}};
  }
  // The signature covers the timestamp text as received; one that does not
  // parse is not aged.
  if (const auto ts = parse_i64(timestamp); ts && !within_window(ctx.now(), *ts, k_window_secs)) {
    spdlog::warn("callback refused: timestamp outside the ±5 min window");
    return {403, {}};
  }
  if (xml_field(*inner, "MsgType") != "text") return {200, {}};  // images, events: dropped
  auto from = xml_field(*inner, "FromUserName");
  auto content = xml_field(*inner, "Content");
  auto msg_id = xml_field(*inner, "MsgId");
  if (!from || !content || !msg_id) return {200, {}};
  const auto create_time = xml_field(*inner, "CreateTime");

  comms_adapter::Inbound msg{comms_adapter::TextBody{*content},
                             comms_adapter::Address{*from, std::nullopt, false}, *msg_id,
                             create_time ? parse_i64(*create_time).value_or(0) : 0, false};
  auto added = store_row(ctx, msg);
  if (!added) {
    spdlog::warn("store failed, asking for redelivery: {}", added.error());
    return {500, {}};
  }
  if (*added == 1 && ctx.verbose == Verbose::yes) {
    ctx.notice(fmt::format("← {}: {}", *from, first_chars(*content, k_preview_chars)));
  }
  return {200, {}};
}

}  // namespace

std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // from_chars takes a leading "-" but not "+".
  if (s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool within_window(std::int64_t now, std::int64_t timestamp, std::int64_t window) {
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(now, timestamp, &diff)) return false;
  return diff <= window && diff >= -window;
}

Answer handle_callback(CallbackContext& ctx, const CallbackRequest& req) {
  const std::size_t q = req.target.find('?');
  const QueryPairs query = query_params(
      q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q + 1));
  if (req.method == "GET") return handshake(ctx, query);
  if (req.method == "POST") return message(ctx, query, req);
  return {405, {}};
}

}  // namespace wecom
