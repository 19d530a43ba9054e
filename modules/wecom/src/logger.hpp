// The program's one logger: every record is written to standard error as
// "[LEVEL target] message", one whole line at a time even from other threads.
// Records go through spdlog (spdlog::warn(...) and friends).
#pragma once

#include <optional>
#include <string_view>

namespace wecom {

enum class LogLevel { off, error, warn, info, debug, trace };

// The level from $TOLVA_WECOM_LOG (`own`) when it is set and valid UTF-8,
// else from $SPDLOG_LEVEL (`facade`); only a bare level name counts,
// anything else is warn. A set but unusable `own` does not fall back.
[[nodiscard]] LogLevel decide_level(std::optional<std::string_view> own,
                                    std::optional<std::string_view> facade);

// Reads both variables from the environment.
[[nodiscard]] LogLevel level_from_env();

// Installs the logger with the given maximum level.
void install_logger(LogLevel level);

}  // namespace wecom
