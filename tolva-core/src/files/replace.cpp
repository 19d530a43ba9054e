#include "files/replace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace tolva_core::files {

namespace fs = std::filesystem;

namespace {

std::error_code os_error(int err) { return {err, std::generic_category()}; }

// The file a write to `path` should replace: the final target of a symbolic
// link (so an operator who keeps the file elsewhere keeps the link), else
// `path` itself.
fs::path final_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  auto resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

// A new, empty file beside `target`, opened for writing with the default
// permissions; its path goes to `tmp`. -1 with errno set on failure.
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

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself is done
  ::close(fd);
}

}  // namespace

std::expected<void, std::error_code> replace_file(const fs::path& target,
                                                  std::string_view content) {
  const fs::path dest = final_target(target);
  fs::path tmp;
  const int fd = create_temp_beside(dest, tmp);
  if (fd < 0) return std::unexpected(os_error(errno));
  if (struct stat old{}; ::stat(dest.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    ::fchmod(fd, old.st_mode & 07777);
  }
  int err = write_all(fd, content);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), dest.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  sync_directory(dest.parent_path());
  return {};
}

std::error_code create_parent_directories(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  return ec;
}

}  // namespace tolva_core::files
