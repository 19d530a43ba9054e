/*
 * Resolves the fleet home and the program's files beneath it, and reads the wall clock.
 * messages_path builds on fleet_home and passes its error on unchanged.
 */
#include "paths.hpp"

#include <chrono>

#include "config/home.hpp"

namespace wecom {

namespace fs = std::filesystem;
namespace home = tolva_core::config::home;

std::expected<fs::path, std::string> fleet_home() {
  if (auto live = home::home_base_live()) return *live;
  if (auto h = home::env_path("HOME")) return *h / ".claude";
  return std::unexpected(std::string(
      "no $TOLVA_HOME and no $HOME — set one; refusing to guess a fleet home"));
}

std::expected<fs::path, std::string> messages_path() {
  auto h = fleet_home();
  if (!h) return h;
  return *h / "var" / "wecom" / "messages.db";
}

fs::path allowlist_path(const fs::path& fleet_home) {
  return fleet_home / "config" / "wecom-allow.json";
}

std::int64_t now_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before the epoch gives a negative count. It is clamped to 0, so stamped times are
  // never negative.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

}  // namespace wecom
