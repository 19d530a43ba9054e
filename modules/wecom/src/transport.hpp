// Building the WeCom transport from the operator's credentials and settings,
// shared by `send` and `status`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "wecom/app.hpp"

namespace wecom {

// A signed 64-bit decimal: an optional "+" or "-", then digits only, in range.
[[nodiscard]] std::optional<std::int64_t> parse_agent_id(std::string_view text);

// The transport for WECOM_CORP_ID, WECOM_AGENT_ID (numeric) and
// WECOM_APP_SECRET, in that order (the Secret is looked up only once the
// AgentId is accepted), talking to $TOLVA_WECOM_API_BASE or WeCom's origin.
// Errors: the missing-credential message, "$WECOM_AGENT_ID must be the
// numeric AgentId, got \"…\"", or the API-base setting's message.
[[nodiscard]] std::expected<comms_adapter::wecom::AppChannel, std::string> channel();

}  // namespace wecom
