#include "config/secrets.hpp"

namespace tolva_core::config::secrets {

// Not built yet: the secrets file is ignored.
std::optional<std::filesystem::path> config_path() { return std::nullopt; }
std::optional<std::filesystem::path> parse(std::string_view) { return std::nullopt; }
std::optional<std::filesystem::path> load() { return std::nullopt; }
std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view) { return {}; }
void apply_to_process_env() {}

}  // namespace tolva_core::config::secrets
