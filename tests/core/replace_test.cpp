/*
 * Tests replace_file, which writes new content through a temporary file and a rename, and
 * create_parent_directories. The checks are these: the target keeps its permission bits, a symlink
 * is written through to its target, and a failure leaves the old content with no stray temporary.
 * Errors come back as codes that compare equal to std::errc values.
 */
#include "files/replace.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e.hpp"

namespace fs = std::filesystem;
using tolva_core::files::create_parent_directories;
using tolva_core::files::replace_file;

namespace {

// Names are sorted so comparisons do not depend on directory iteration order.
std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps only the permission bits.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

}  // namespace

TEST(ReplaceFile, ReplacesTheWholeFileAndKeepsItsMode) {
  e2e::TempDir tmp;
  const auto path = tmp.path() / "list.json";
  // Replacing 5000 bytes with 6 shows the old tail is gone, and mode 0600 must survive the
  // replacement.
  e2e::write_file(path, std::string(5000, 'x'), 0600);
  ASSERT_TRUE(replace_file(path, "short\n").has_value());
  EXPECT_EQ(e2e::read_file(path), "short\n");
  EXPECT_EQ(mode_of(path), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(dir_names(tmp.path()), std::vector<std::string>{"list.json"});

  // A new file is created too, and empty content is a valid file.
  ASSERT_TRUE(replace_file(tmp.path() / "new", "").has_value());
  EXPECT_EQ(e2e::read_file(tmp.path() / "new"), "");
}

TEST(ReplaceFile, FollowsASymlinkAndKeepsTheTargetsMode) {
  e2e::TempDir tmp;
  const auto real = tmp.path() / "dotfiles" / "allow.json";
  const auto link = tmp.path() / "config" / "wecom-allow.json";
  e2e::write_file(real, "[\"old\"]", 0640);
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);

  // The link stays a link, the target keeps mode 0640, and neither directory is left with a
  // temporary.
  ASSERT_TRUE(replace_file(link, "new").has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(e2e::read_file(real), "new");
  EXPECT_EQ(mode_of(real), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(dir_names(real.parent_path()), std::vector<std::string>{"allow.json"});
  EXPECT_EQ(dir_names(link.parent_path()), std::vector<std::string>{"wecom-allow.json"});
}

TEST(ReplaceFile, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  e2e::TempDir tmp;
  const auto path = tmp.path() / "ledger.json";
  e2e::write_file(path, "old");

  // Cap file size below the new text: the write fails part-way.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes the over-limit write fail with EFBIG instead of the signal ending the
  // process.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit capped = old;
  capped.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
  // 4000 bytes against a 1000-byte limit. The limit and the handler are restored before any ASSERT
  // can leave the test.
  const auto r = replace_file(path, std::string(4000, 'n'));
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::file_too_large);
  EXPECT_EQ(r.error().message(), "File too large");
  EXPECT_EQ(e2e::read_file(path), "old");
  EXPECT_EQ(dir_names(tmp.path()), std::vector<std::string>{"ledger.json"});
}

TEST(ReplaceFile, ReportsTheOsErrorAndCreatesNothing) {
  e2e::TempDir tmp;
  // file.json is a directory, so the final rename fails. A missing parent fails with
  // no_such_file_or_directory.
  fs::create_directories(tmp.path() / "dir" / "file.json");
  struct Case {
    fs::path path;
    std::errc want;
  } const cases[] = {
      {tmp.path() / "dir" / "file.json", std::errc::is_a_directory},  // the rename fails
      {tmp.path() / "missing" / "file.json", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    const auto r = replace_file(c.path, "x");
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), c.want) << c.path << ": " << r.error().message();
  }
  // Neither failure leaves anything new behind.
  EXPECT_EQ(dir_names(tmp.path()), std::vector<std::string>{"dir"});
  EXPECT_EQ(dir_names(tmp.path() / "dir"), std::vector<std::string>{"file.json"});
}

TEST(CreateParentDirectories, CreatesWhatIsMissingAndReportsWhatCannotBe) {
  e2e::TempDir tmp;
  // A false (empty) result means success. Missing directories are created, but never the file
  // itself.
  EXPECT_FALSE(create_parent_directories(tmp.path() / "a" / "b" / "file"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b"));
  EXPECT_FALSE(fs::exists(tmp.path() / "a" / "b" / "file"));
  EXPECT_FALSE(create_parent_directories(tmp.path() / "a" / "b" / "file"));  // already there
  // An already existing parent, or a path with no parent part, also succeeds.
  EXPECT_FALSE(create_parent_directories("no-parent-part"));

  e2e::write_file(tmp.path() / "plain", "x");
  // A regular file in the parent path gives not_a_directory.
  EXPECT_EQ(create_parent_directories(tmp.path() / "plain" / "sub" / "file"),
            std::errc::not_a_directory);
}
