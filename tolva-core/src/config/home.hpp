// Where the fleet's files live. Two roots come from the environment:
// the tool home (the fleet tool's own directory, holding the shared secrets
// configuration) and, built on it by the program, the fleet home. Values
// are raw OS bytes: a HOME that is not valid UTF-8 still works.
#pragma once

#include <filesystem>
#include <optional>

namespace tolva_core::config::home {

// Pure rule: a non-empty `tolva_home` wins unchanged; else `home`/.tolva
// when `dot_dir_exists`; else nothing.
[[nodiscard]] std::optional<std::filesystem::path> home_base(
    const std::optional<std::filesystem::path>& tolva_home,
    const std::optional<std::filesystem::path>& home, bool dot_dir_exists);

// The tool home only if it is in use now: $TOLVA_HOME (non-empty), else
// $HOME/.tolva when that is a directory (a symlink to one counts).
[[nodiscard]] std::optional<std::filesystem::path> home_base_live();

// Where the tool home is or would be: $TOLVA_HOME (non-empty), else
// $HOME/.tolva whether or not it exists; nothing when neither is set.
[[nodiscard]] std::optional<std::filesystem::path> home_base_for_init();

// The raw value of an environment variable, if set (possibly empty).
[[nodiscard]] std::optional<std::filesystem::path> env_path(const char* name);

}  // namespace tolva_core::config::home
