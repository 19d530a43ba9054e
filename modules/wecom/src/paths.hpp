// The program's files under the fleet home, and the wall clock it stamps
// rows and ledgers with.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace wecom {

// $TOLVA_HOME (non-empty), else $HOME/.tolva when it is a directory, else
// $HOME/.claude; the error when neither variable is usable.
[[nodiscard]] std::expected<std::filesystem::path, std::string> fleet_home();

// <fleet home>/var/wecom/messages.db
[[nodiscard]] std::expected<std::filesystem::path, std::string> messages_path();

// <fleet home>/config/wecom-allow.json
[[nodiscard]] std::filesystem::path allowlist_path(const std::filesystem::path& fleet_home);

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
[[nodiscard]] std::int64_t now_secs();

}  // namespace wecom
