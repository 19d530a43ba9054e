/*
 * Builds the WeCom app channel from the operator's credentials and the optional API-base
 * environment setting. `parse_agent_id` checks the AgentId text by hand and then converts it with
 * `std::from_chars`. `channel` reads the credentials one at a time and stops at the first failure,
 * returning that step's message unchanged. Only when every step succeeds does it move the
 * credential values into the `AppChannel`.
 */
#include "transport.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "creds.hpp"
#include "text/text.hpp"

namespace wecom {

namespace app = comms_adapter::wecom;

std::optional<std::int64_t> parse_agent_id(std::string_view text) {
  std::string_view digits = text;
  // The sign is dropped only for the digit check, so a doubled sign fails there: "+-5" leaves
  // "-5", which is not all digits.
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a "-" but not a "+": parse the digits with the minus kept.
  const std::string_view number = text.starts_with('+') ? digits : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Text that is all digits but out of range fails here, since from_chars reports
  // result_out_of_range. For example, "9223372036854775808" is one past the int64 maximum.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::expected<app::AppChannel, std::string> channel() {
  auto corp = require_cred(k_corp_id);
  if (!corp) return std::unexpected(corp.error());
  auto agent = require_cred(k_agent_id);
  if (!agent) return std::unexpected(agent.error());
  const auto agent_id = parse_agent_id(agent->value);
  if (!agent_id) {
    return std::unexpected("$WECOM_AGENT_ID must be the numeric AgentId, got " +
                           tolva_core::text::debug_quote(agent->value));
  }
  auto secret = require_cred(k_app_secret);
  if (!secret) return std::unexpected(secret.error());
  // A null result means the variable is unset and becomes nullopt, so `api_base` picks its default
  // origin. A set but empty value is passed on as an empty view.
  const char* setting = std::getenv(std::string(app::k_api_base_env).c_str());
  auto base =
      app::api_base(setting == nullptr ? std::nullopt : std::optional<std::string_view>(setting));
  if (!base) return std::unexpected(base.error());
  return app::AppChannel(std::move(corp->value), *agent_id, std::move(secret->value),
                         std::move(*base));
}

}  // namespace wecom
