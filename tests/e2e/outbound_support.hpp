// Shared by the send and status end-to-end tests: the credentials they run
// with, the environment that points the binary at a fake WeCom API, a way to
// read back stored rows, and the check that no secret ever leaks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e.hpp"
#include "fake_wecom.hpp"

namespace outbound {

inline const std::string k_corp = "ww-corp-e2e";
inline const std::string k_agent = "1000002";
// Characters that form encoding must escape, so the query is checked for it.
inline const std::string k_secret = "S3cr3t/Valu=e+x y";
inline const std::string k_callback_token = "CBT0k3nValue";
inline const std::string k_aes_key = "AESk3yValue0123456789abcdefghijklmnopqrstuv";

// WECOM_* channel credentials, the fake's base, and trace logging (so every
// log line is on standard error for the leak check).
[[nodiscard]] e2e::Env env_for(const std::string& base);

struct Row {
  std::string platform_id, from_id;
  std::optional<std::string> display;
  long long is_group = -1, from_me = -1;
  std::string body;
  long long at = 0, seen_at = 0;
};
// Every stored row in arrival order (none when there is no store yet).
[[nodiscard]] std::vector<Row> stored_rows(const std::filesystem::path& home);

// Fails the test when `text` holds a credential value other than the corp ID
// (which the report shows as the account), the Secret's form encoding, the
// fake's token, or a secret-bearing URL.
void expect_no_secrets(const std::string& where, const std::string& text);
// The same over a run's output and everything the run left in the home.
void expect_clean(const e2e::Result& r, const std::filesystem::path& home);

[[nodiscard]] long long now_secs();

// Standard error without the log lines ("[LEVEL target] …"), for exact checks.
[[nodiscard]] std::string without_log(const std::string& err);

}  // namespace outbound
