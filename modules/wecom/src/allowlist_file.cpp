#include "allowlist_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <system_error>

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
  // Closes now and reports close's own error (0 when none).
  int close() {
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc == 0 ? 0 : errno;
  }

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

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A new, empty file beside `target`, opened for writing with the default
// permissions; its path goes to `tmp`.
int create_temp_beside(const fs::path& target, fs::path& tmp) {
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = target;
    tmp.replace_filename(fmt::format(".{}.{}-{:08x}.tmp", target.filename().string(), ::getpid(),
                                     static_cast<unsigned>(rd())));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

void sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());  // best effort: the rename itself is done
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
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return std::unexpected(
          fmt::format("creating {}: {}", path.parent_path().string(), ec.message()));
    }
  }
  const auto fail = [&](int err) {
    return std::unexpected(fmt::format("writing {}: {}", path.string(), os_error(err)));
  };

  // An operator who keeps the list elsewhere and links it here keeps the link.
  fs::path target = path;
  if (std::error_code ec; fs::is_symlink(path, ec)) {
    if (auto resolved = fs::canonical(path, ec); !ec) target = std::move(resolved);
  }

  fs::path tmp;
  Fd fd(create_temp_beside(target, tmp));
  if (fd.get() < 0) return fail(errno);
  const auto discard = [&](int err) {
    ::unlink(tmp.c_str());
    return fail(err);
  };
  if (struct stat old{}; ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    ::fchmod(fd.get(), old.st_mode & 07777);
  }
  const std::string content = list.to_json() + "\n";
  if (!write_all(fd.get(), content)) return discard(errno);
  if (::fsync(fd.get()) != 0) return discard(errno);
  if (const int err = fd.close(); err != 0) return discard(err);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return discard(errno);
  sync_directory(target.parent_path());
  return {};
}

}  // namespace wecom
