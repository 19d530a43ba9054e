// The five WeCom credentials and how each is found: the process
// environment first (which already holds the secrets env file), then the
// operator's secrets tool at $HOME/.local/bin/secrets. Values are never
// printed; a resolved credential carries a label saying where it came from.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wecom {

struct Cred {
  std::string_view env;                  // environment variable
  std::array<std::string_view, 2> keys;  // secrets-tool keys, tried in order
  std::string_view hint;                 // where the admin console shows it
};

inline constexpr Cred k_corp_id{"WECOM_CORP_ID", {"wecom-corp-id", "WECOM_CORP_ID"},
                                "admin console → 我的企业 → 企业ID"};
inline constexpr Cred k_agent_id{"WECOM_AGENT_ID", {"wecom-agent-id", "WECOM_AGENT_ID"},
                                 "admin console → 应用管理 → the app → AgentId"};
inline constexpr Cred k_app_secret{"WECOM_APP_SECRET", {"wecom-app-secret", "WECOM_APP_SECRET"},
                                   "admin console → 应用管理 → the app → Secret"};
inline constexpr Cred k_callback_token{"WECOM_CALLBACK_TOKEN",
                                       {"wecom-callback-token", "WECOM_CALLBACK_TOKEN"},
                                       "the app's 接收消息 settings → Token"};
inline constexpr Cred k_encoding_aes_key{"WECOM_ENCODING_AES_KEY",
                                         {"wecom-encoding-aes-key", "WECOM_ENCODING_AES_KEY"},
                                         "the app's 接收消息 settings → EncodingAESKey"};
// The order of every listing.
inline constexpr std::array<Cred, 5> k_creds{k_corp_id, k_agent_id, k_app_secret, k_callback_token,
                                             k_encoding_aes_key};

struct ResolvedCred {
  std::string value;   // trimmed, never empty
  std::string source;  // "env:NAME" or "secrets:key"
};

using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// The variable's value; nothing when unset or not valid UTF-8.
[[nodiscard]] std::optional<std::string> env_lookup(std::string_view name);

// `$HOME/.local/bin/secrets get <key>`, run without a shell: stdin at EOF,
// stderr discarded, stdout (lossy UTF-8, trimmed) when it exits 0 and
// printed something. Nothing when HOME is unusable or the tool fails.
[[nodiscard]] std::optional<std::string> secrets_cli(std::string_view key);

// Environment first, then each key through the secrets tool; blank values
// count as missing.
[[nodiscard]] std::optional<ResolvedCred> resolve_cred(std::string_view env,
                                                       const std::array<std::string_view, 2>& keys,
                                                       const Lookup& env_source,
                                                       const Lookup& secrets_source);
[[nodiscard]] std::optional<ResolvedCred> resolve_cred(std::string_view env,
                                                       const std::array<std::string_view, 2>& keys);

// "no wecom-corp-id — set $WECOM_CORP_ID or store `wecom-corp-id` (…)"
[[nodiscard]] std::string missing_cred_message(const Cred& cred);

// resolve_cred, or the missing-credential message as the error.
[[nodiscard]] std::expected<ResolvedCred, std::string> require_cred(const Cred& cred);

}  // namespace wecom
