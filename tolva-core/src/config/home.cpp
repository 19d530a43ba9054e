/*
 * Resolves the tool home directory from the environment. env_path reads a variable as a raw path,
 * and home_base applies the choice rule to explicit inputs so it can be tested without the
 * environment. The live and init variants differ only in whether $HOME/.tolva must already be a
 * directory.
 */
#include "config/home.hpp"

#include <cstdlib>
#include <system_error>

namespace tolva_core::config::home {

namespace fs = std::filesystem;

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return fs::path(std::string(v));
}

std::optional<fs::path> home_base(const std::optional<fs::path>& tolva_home,
                                  const std::optional<fs::path>& home, bool dot_dir_exists) {
  if (tolva_home && !tolva_home->empty()) return *tolva_home;
  if (dot_dir_exists && home) return *home / ".tolva";
  return std::nullopt;
}

std::optional<fs::path> home_base_live() {
  const auto home = env_path("HOME");
  bool exists = false;
  if (home) {
    std::error_code ec;
    // The error_code overload makes a stat failure read as "not a directory" instead of throwing.
    exists = fs::is_directory(*home / ".tolva", ec);  // follows symlinks
  }
  return home_base(env_path("TOLVA_HOME"), home, exists);
}

std::optional<fs::path> home_base_for_init() {
  // Unlike home_base_live, no existence check: init needs the location even before it is created.
  if (auto t = env_path("TOLVA_HOME"); t && !t->empty()) return t;
  if (auto h = env_path("HOME")) return *h / ".tolva";
  return std::nullopt;
}

}  // namespace tolva_core::config::home
