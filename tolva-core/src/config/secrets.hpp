// The secrets environment file: a small JSON config names an env file of
// NAME=value lines, folded into the process environment at start-up.
// Everything here is best-effort and silent; existing variables always win.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva_core::config::secrets {

// $TOLVA_SECRETS_CONFIG (non-empty) as given, else <tool home>/config/secrets.json.
[[nodiscard]] std::optional<std::filesystem::path> config_path();

// The env file named by the config text's string member `env_file`.
[[nodiscard]] std::optional<std::filesystem::path> parse(std::string_view config_text);

// config_path, read, parse; nothing on any failure.
[[nodiscard]] std::optional<std::filesystem::path> load();

// (name, value) pairs of an env file, in file order; malformed lines skipped.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view text);

// Start-up step: sets each variable from the env file that is not set yet.
void apply_to_process_env();

}  // namespace tolva_core::config::secrets
