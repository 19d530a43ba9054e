/*
 * Tests how the tolva home directory is chosen. home_base is the pure rule: it takes TOLVA_HOME,
 * HOME, and whether HOME/.tolva is a directory. home_base_live and home_base_for_init read the
 * real environment and filesystem. A non-empty TOLVA_HOME wins even if it is relative or missing.
 * Otherwise home_base_live answers HOME/.tolva only when that resolves to a directory, while
 * home_base_for_init answers it whether or not it exists. With neither variable set, both answer
 * nothing.
 */
#include "config/home.hpp"

#include <gtest/gtest.h>

#include "e2e.hpp"
#include "env_guard.hpp"

namespace home = tolva_core::config::home;
namespace fs = std::filesystem;

TEST(HomeBase, PureRule) {
  using P = std::optional<fs::path>;
  struct Case {
    P tolva_home, home;
    bool dot_dir_exists;
    P want;
  } const cases[] = {
      {fs::path("/t"), fs::path("/h"), true, fs::path("/t")},
      {fs::path("rel/t"), fs::path("/h"), false, fs::path("rel/t")},  // relative stays relative
      {fs::path(""), fs::path("/h"), true, fs::path("/h/.tolva")},    // empty counts as unset
      {fs::path(""), fs::path("/h"), false, std::nullopt},
      {std::nullopt, fs::path("/h"), true, fs::path("/h/.tolva")},
      {std::nullopt, fs::path("/h"), false, std::nullopt},
      {std::nullopt, fs::path(""), true, fs::path(".tolva")},
      {std::nullopt, std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // An empty TOLVA_HOME counts as unset. An empty HOME is not refused and gives the relative
    // path ".tolva".
    EXPECT_EQ(home::home_base(c.tolva_home, c.home, c.dot_dir_exists), c.want)
        << c.tolva_home.value_or("-") << " " << c.home.value_or("-") << " " << c.dot_dir_exists;
  }
}

namespace {

enum class DotTolva { missing, directory, regular_file, symlink_to_dir, dangling_symlink };

// Makes HOME/.tolva each kind of entry. A symlink to a directory counts as a directory, and a
// dangling one counts as missing.
void make_dot_tolva(const fs::path& home_dir, DotTolva kind) {
  fs::create_directories(home_dir);
  const fs::path dot = home_dir / ".tolva";
  switch (kind) {
    case DotTolva::missing:
      break;
    case DotTolva::directory:
      fs::create_directory(dot);
      break;
    case DotTolva::regular_file:
      e2e::write_file(dot, "not a directory");
      break;
    case DotTolva::symlink_to_dir:
      fs::create_directory(home_dir / "real");
      fs::create_directory_symlink(home_dir / "real", dot);
      break;
    case DotTolva::dangling_symlink:
      fs::create_directory_symlink(home_dir / "gone", dot);
      break;
  }
}

}  // namespace

TEST(HomeBase, LiveAndForInitFollowTheDotDirectory) {
  struct Case {
    DotTolva dot;
    bool live;  // whether home_base_live answers HOME/.tolva
  } const cases[] = {
      {DotTolva::missing, false},          {DotTolva::directory, true},
      {DotTolva::regular_file, false},     {DotTolva::symlink_to_dir, true},
      {DotTolva::dangling_symlink, false},
  };
  for (const auto& c : cases) {
    e2e::TempDir dir;
    const fs::path h = dir.path() / "home";
    make_dot_tolva(h, c.dot);
    for (const std::optional<std::string>& tolva_home :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
      e2e::EnvGuard env;
      env.set("HOME", h.string()).set("TOLVA_HOME", tolva_home);
      EXPECT_EQ(home::home_base_live(), c.live ? std::optional(h / ".tolva") : std::nullopt)
          << static_cast<int>(c.dot);
      // The init answer does not depend on .tolva, even when it is a regular file.
      EXPECT_EQ(home::home_base_for_init(), h / ".tolva") << static_cast<int>(c.dot);
    }
  }
}

TEST(HomeBase, TolvaHomeWinsEvenWhenMissing) {
  e2e::TempDir dir;
  make_dot_tolva(dir.path(), DotTolva::directory);
  e2e::EnvGuard env;
  env.set("HOME", dir.path().string()).set("TOLVA_HOME", "/does/not/exist");
  EXPECT_EQ(home::home_base_live(), fs::path("/does/not/exist"));
  EXPECT_EQ(home::home_base_for_init(), fs::path("/does/not/exist"));
}

TEST(HomeBase, NothingWithoutEitherVariable) {
  e2e::EnvGuard env;
  // HOME unset and TOLVA_HOME empty: both functions answer nothing.
  env.unset("HOME").set("TOLVA_HOME", "");
  EXPECT_EQ(home::home_base_live(), std::nullopt);
  EXPECT_EQ(home::home_base_for_init(), std::nullopt);
}

TEST(HomeBase, HomeThatIsNotUtf8KeepsItsBytes) {
  e2e::TempDir dir;
  // Paths keep their raw bytes: invalid UTF-8 in HOME or TOLVA_HOME comes back unchanged from
  // native().
  const std::string raw = dir.path().string() + "/h\xff\xfe";
  make_dot_tolva(raw, DotTolva::directory);
  e2e::EnvGuard env;
  env.set("HOME", raw).unset("TOLVA_HOME");
  const auto live = home::home_base_live();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->native(), raw + "/.tolva");
  EXPECT_EQ(home::home_base_for_init()->native(), raw + "/.tolva");

  env.set("TOLVA_HOME", "/t\x80");
  EXPECT_EQ(home::home_base_live()->native(), "/t\x80");
}
