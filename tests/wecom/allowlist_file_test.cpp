/*
 * Tests for the sender allowlist file. write_allowlist writes an Allowlist as an indented
 * version-2 JSON document, creating missing parent directories, and reports failures as "creating
 * …" or "writing …" errors. There are two readers, and they differ on failure.
 * allowlist_checked_at treats any file it cannot read as an empty list, but fails on a file that
 * reads and yet does not make sense. allowlist_for_rewrite is empty only for a missing file and
 * returns an error for every other failure. Round trips compare the written bytes with
 * k_sample_file and the file read back with sample().
 */
#include "allowlist_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "e2e.hpp"

namespace fs = std::filesystem;
using tolva_core::config::senders::Entry;
using tolva_core::config::senders::Role;
using wecom::Allowlist;

namespace {

// Shared fixture: one owner with a display name and one contact with no name. k_sample_file must
// match it entry for entry.
Allowlist sample() {
  Allowlist a;
  a.insert("alice", Role::owner, "张三");
  a.insert("bob", Role::contact, std::nullopt);
  return a;
}

// Exact bytes write_allowlist must produce for sample(). Indentation is two spaces, a "name" key
// appears only when a name is set, and the file ends with a newline.
const std::string k_sample_file =
    "{\n"
    "  \"version\": 2,\n"
    "  \"senders\": {\n"
    "    \"alice\": {\n"
    "      \"role\": \"owner\",\n"
    "      \"name\": \"张三\"\n"
    "    },\n"
    "    \"bob\": {\n"
    "      \"role\": \"contact\"\n"
    "    }\n"
    "  }\n"
    "}\n";

// Lists a directory's entry names in sorted order, so a test can check that a write left nothing
// beside its target.
std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(WriteAllowlist, CreatesDirectoriesAndWritesTheExactFile) {
  e2e::TempDir tmp;
  const auto path = tmp.path() / "fleet" / "config" / "wecom-allow.json";
  ASSERT_TRUE(wecom::write_allowlist(path, sample()).has_value());
  EXPECT_EQ(e2e::read_file(path), k_sample_file);
  // Only the target may remain in its directory, so a leftover temporary file from the write would
  // make this fail.
  EXPECT_EQ(dir_names(path.parent_path()), std::vector<std::string>{"wecom-allow.json"});
  auto back = wecom::allowlist_checked_at(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sample());
}

// With no senders, the writer still emits the version and an empty "senders" object, and reading
// that back gives an empty list.
TEST(WriteAllowlist, EmptyListIsVersionTwoWithEmptySenders) {
  e2e::TempDir tmp;
  const auto path = tmp.path() / "a.json";
  ASSERT_TRUE(wecom::write_allowlist(path, Allowlist{}).has_value());
  EXPECT_EQ(e2e::read_file(path), "{\n  \"version\": 2,\n  \"senders\": {}\n}\n");
  EXPECT_TRUE(wecom::allowlist_checked_at(path)->empty());
}

TEST(WriteAllowlist, ReportsWhatCouldNotBeCreatedOrWritten) {
  e2e::TempDir tmp;
  // A regular file sits where a parent directory is needed. Creating the parents fails, and the
  // error names that parent path rather than the target.
  e2e::write_file(tmp.path() / "config", "a file where a directory should be");
  const auto under_file = tmp.path() / "config" / "wecom-allow.json";
  auto r = wecom::write_allowlist(under_file, sample());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("creating " + (tmp.path() / "config").string() + ": "))
      << r.error();

  // Here the target path is itself a directory. The error ends with the system's message, and the
  // listing afterwards shows the write added nothing beside it.
  fs::create_directories(tmp.path() / "dir" / "wecom-allow.json");
  r = wecom::write_allowlist(tmp.path() / "dir" / "wecom-allow.json", sample());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "writing " + (tmp.path() / "dir" / "wecom-allow.json").string() + ": Is a directory");
  EXPECT_EQ(dir_names(tmp.path() / "dir"), std::vector<std::string>{"wecom-allow.json"});
}

// A missing file, a missing parent, a directory, bytes that are not valid UTF-8 and a path below a
// regular file each give an empty list and no error.
TEST(AllowlistChecked, UnreadableFilesAdmitNobodyWithoutError) {
  e2e::TempDir tmp;
  fs::create_directories(tmp.path() / "is-a-dir");
  e2e::write_file(tmp.path() / "latin1.json", "[\"caf\xe9\"]");
  e2e::write_file(tmp.path() / "file", "x");
  for (const auto& p :
       {tmp.path() / "missing.json", tmp.path() / "no" / "dir.json", tmp.path() / "is-a-dir",
        tmp.path() / "latin1.json", tmp.path() / "file" / "below-a-file.json"}) {
    const auto r = wecom::allowlist_checked_at(p);
    ASSERT_TRUE(r.has_value()) << p << ": " << r.error();
    EXPECT_TRUE(r->empty()) << p;
  }
}

TEST(AllowlistChecked, BrokenFileNamesThePathAndTheReason) {
  e2e::TempDir tmp;
  const auto path = tmp.path() / "wecom-allow.json";
  // This is valid JSON, but it names a role that is not a Role. The reader fails instead of
  // admitting nobody, and the message carries the path and the per-sender reason.
  e2e::write_file(path, R"({"senders": {"alice": {"role": "boss"}}})");
  const auto r = wecom::allowlist_checked_at(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), path.string() + " is unreadable (sender alice has unknown role \"boss\")");
}

// Unlike allowlist_checked_at, only a missing path yields an empty list here. Undecodable bytes,
// truncated JSON and a directory each return an error. Those errors are checked by prefix only,
// because the text after it comes from the parser or the system.
TEST(AllowlistForRewrite, OnlyAMissingFileIsEmpty) {
  e2e::TempDir tmp;
  EXPECT_TRUE(wecom::allowlist_for_rewrite(tmp.path() / "missing.json")->empty());

  e2e::write_file(tmp.path() / "ok.json", k_sample_file);
  EXPECT_EQ(*wecom::allowlist_for_rewrite(tmp.path() / "ok.json"), sample());

  e2e::write_file(tmp.path() / "latin1.json", "[\"caf\xe9\"]");
  e2e::write_file(tmp.path() / "bad.json", "{\"senders\": [");
  fs::create_directories(tmp.path() / "dir.json");
  struct Case {
    fs::path path;
    std::string prefix;
  } const cases[] = {
      {tmp.path() / "latin1.json",
       (tmp.path() / "latin1.json").string() + " is unreadable (not valid UTF-8)"},
      {tmp.path() / "bad.json",
       (tmp.path() / "bad.json").string() + " is unreadable (not valid JSON: "},
      {tmp.path() / "dir.json", "reading " + (tmp.path() / "dir.json").string() + ": "},
  };
  for (const auto& c : cases) {
    const auto r = wecom::allowlist_for_rewrite(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
  }
}
