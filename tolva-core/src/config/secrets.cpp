// The secrets config is one JSON value; only a top-level object's string
// member `env_file` is read. The env file it names is a list of
// `[export ]NAME=value` lines: the name is trimmed and must be ASCII letters,
// digits and underscores; the value is everything after the first "=", kept
// exactly (no trimming, no unquoting, no escapes). A bad line is skipped on
// its own. Nothing here reports anything: every failure leaves the
// environment as it was.
#include "config/secrets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "config/home.hpp"
#include "text/text.hpp"

namespace tolva_core::config::secrets {

namespace fs = std::filesystem;

namespace {

// The whole file, or nothing when it cannot be opened or read (a directory
// fails with EISDIR on the first read).
std::optional<std::string> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

// read_whole, refusing text that is not UTF-8.
std::optional<std::string> read_utf8(const fs::path& path) {
  auto text = read_whole(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

// One trimmed, non-empty, non-comment line; nothing when it is malformed.
std::optional<std::pair<std::string, std::string>> parse_line(std::string_view line) {
  constexpr std::string_view k_export = "export ";
  if (line.starts_with(k_export)) line = text::trim(line.substr(k_export.size()));
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = text::trim(line.substr(0, eq));
  if (!is_valid_name(name)) return std::nullopt;
  return std::pair{std::string(name), std::string(line.substr(eq + 1))};
}

}  // namespace

std::optional<fs::path> config_path() {
  if (auto explicit_path = home::env_path("TOLVA_SECRETS_CONFIG");
      explicit_path && !explicit_path->empty()) {
    return explicit_path;
  }
  if (auto base = home::home_base_for_init()) return *base / "config" / "secrets.json";
  return std::nullopt;
}

std::optional<fs::path> parse(std::string_view config_text) {
  const auto doc = nlohmann::json::parse(config_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("env_file");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const std::string& raw = it->get_ref<const std::string&>();
  const std::string_view value = text::trim(raw);
  if (value.empty()) return std::nullopt;
  if (value.starts_with("~/")) {
    if (auto home_dir = home::env_path("HOME")) return *home_dir / fs::path(value.substr(2));
  }
  return fs::path(value);
}

std::optional<fs::path> load() {
  const auto path = config_path();
  if (!path) return std::nullopt;
  const auto config_text = read_utf8(*path);
  if (!config_text) return std::nullopt;
  return parse(*config_text);
}

std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    const auto end = nl == std::string_view::npos ? text.size() : nl;
    // Trimming also removes the CR of a CRLF line break.
    const std::string_view line = text::trim(text.substr(start, end - start));
    if (!line.empty() && !line.starts_with('#')) {
      if (auto pair = parse_line(line)) pairs.push_back(std::move(*pair));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return pairs;
}

void apply_to_process_env() {
  const auto env_file = load();
  if (!env_file) return;
  const auto text = read_utf8(*env_file);
  if (!text) return;
  for (const auto& [name, value] : parse_env_file(*text)) {
    // The environment holds C strings: a value with a NUL cannot be set whole.
    if (value.find('\0') != std::string::npos) continue;
    // overwrite = 0: a variable already present (even empty) stays, and so
    // the first line for a name wins over later ones.
    ::setenv(name.c_str(), value.c_str(), 0);
  }
}

}  // namespace tolva_core::config::secrets
