#include "allowlist_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "files/replace.hpp"
#include "paths.hpp"
#include "text/text.hpp"

namespace wecom {
namespace {

namespace fs = std::filesystem;

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes a descriptor on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return m_fd; }

 private:
  int m_fd;
};

// The file's bytes; nothing when it (or a directory above it) is missing;
// the OS error text when it is there but cannot be read.
std::expected<std::optional<std::string>, std::string> read_text(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(os_error(errno));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string unreadable(const fs::path& path, std::string_view why) {
  return fmt::format("{} is unreadable ({})", path.string(), why);
}

}  // namespace

std::expected<Allowlist, std::string> allowlist_checked_at(const fs::path& path) {
  const auto text = read_text(path);
  if (!text || !*text || !tolva_core::text::is_valid_utf8(**text)) return Allowlist{};
  auto parsed = Allowlist::parse(**text);
  if (!parsed) return std::unexpected(unreadable(path, parsed.error()));
  return parsed;
}

std::expected<Allowlist, std::string> allowlist_checked() {
  const auto home = fleet_home();
  if (!home) return std::unexpected(home.error());
  return allowlist_checked_at(allowlist_path(*home));
}

Allowlist allowlist() {
  auto checked = allowlist_checked();
  if (checked) return std::move(*checked);
  spdlog::warn("{} \u2014 refusing everybody", checked.error());
  return {};
}

std::expected<Allowlist, std::string> allowlist_for_rewrite(const fs::path& path) {
  const auto text = read_text(path);
  if (!text) return std::unexpected(fmt::format("reading {}: {}", path.string(), text.error()));
  if (!*text) return Allowlist{};
  if (!tolva_core::text::is_valid_utf8(**text)) {
    return std::unexpected(unreadable(path, "not valid UTF-8"));
  }
  auto parsed = Allowlist::parse(**text);
  if (!parsed) return std::unexpected(unreadable(path, parsed.error()));
  return parsed;
}

std::expected<void, std::string> write_allowlist(const fs::path& path, const Allowlist& list) {
  if (const auto ec = tolva_core::files::create_parent_directories(path)) {
    return std::unexpected(
        fmt::format("creating {}: {}", path.parent_path().string(), ec.message()));
  }
  if (auto r = tolva_core::files::replace_file(path, list.to_json() + "\n"); !r) {
    return std::unexpected(fmt::format("writing {}: {}", path.string(), r.error().message()));
  }
  return {};
}

}  // namespace wecom
