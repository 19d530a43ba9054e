/*
 * Tests how fleet_home picks the fleet directory. A non-empty $TOLVA_HOME wins outright. Otherwise
 * it is $HOME/.tolva when that is a directory, or a symlink to one, and $HOME/.claude when it is
 * not. With no usable variable, it fails with a fixed message. messages_path and allowlist_path
 * build fixed paths beneath a home.
 */
#include "paths.hpp"

#include <gtest/gtest.h>

#include "e2e.hpp"
#include "env_guard.hpp"

namespace fs = std::filesystem;

namespace {

enum class Dot { missing, directory, regular_file, symlink_to_dir };

// Always creates the home directory, then the requested kind of .tolva entry. A regular file named
// .tolva must not count as a fleet home.
void make_dot_tolva(const fs::path& home_dir, Dot kind) {
  fs::create_directories(home_dir);
  switch (kind) {
    case Dot::missing:
      break;
    case Dot::directory:
      fs::create_directory(home_dir / ".tolva");
      break;
    case Dot::regular_file:
      e2e::write_file(home_dir / ".tolva", "");
      break;
    case Dot::symlink_to_dir:
      fs::create_directory(home_dir / "elsewhere");
      fs::create_directory_symlink(home_dir / "elsewhere", home_dir / ".tolva");
      break;
  }
}

}  // namespace

TEST(FleetHome, Precedence) {
  struct Case {
    std::optional<std::string> tolva_home;
    Dot dot;
    // When empty, the expected result is the TOLVA_HOME value itself rather than a path under
    // HOME.
    std::string want_under_home;  // relative to HOME, unless tolva_home wins
  } const cases[] = {
      {"/fleet", Dot::directory, ""},
      {"", Dot::directory, ".tolva"},
      {"", Dot::missing, ".claude"},
      {std::nullopt, Dot::directory, ".tolva"},
      {std::nullopt, Dot::symlink_to_dir, ".tolva"},
      {std::nullopt, Dot::regular_file, ".claude"},
      {std::nullopt, Dot::missing, ".claude"},
  };
  for (const auto& c : cases) {
    e2e::TempDir dir;
    const fs::path h = dir.path() / "home";
    make_dot_tolva(h, c.dot);
    e2e::EnvGuard env;
    env.set("HOME", h.string()).set("TOLVA_HOME", c.tolva_home);
    const auto got = wecom::fleet_home();
    ASSERT_TRUE(got) << got.error();
    const fs::path want =
        c.want_under_home.empty() ? fs::path(*c.tolva_home) : h / c.want_under_home;
    EXPECT_EQ(*got, want) << c.tolva_home.value_or("-") << " " << static_cast<int>(c.dot);
  }
}

TEST(FleetHome, EmptyHomeGivesRelativePaths) {
  e2e::TempDir dir;
  e2e::CwdGuard cwd(dir.path());
  e2e::EnvGuard env;
  // An empty HOME is not the same as an unset one. The paths come out relative, and .tolva is
  // looked for in the working directory.
  env.set("HOME", "").unset("TOLVA_HOME");
  EXPECT_EQ(wecom::fleet_home(), fs::path(".claude"));
  fs::create_directory(dir.path() / ".tolva");
  EXPECT_EQ(wecom::fleet_home(), fs::path(".tolva"));
}

TEST(FleetHome, NeitherVariableIsAnError) {
  const std::string message =
      "no $TOLVA_HOME and no $HOME — set one; refusing to guess a fleet home";
  for (const std::optional<std::string>& tolva_home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    e2e::EnvGuard env;
    // An unset and an empty TOLVA_HOME behave the same, and messages_path passes on the identical
    // error.
    env.unset("HOME").set("TOLVA_HOME", tolva_home);
    const auto home = wecom::fleet_home();
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error(), message);
    const auto messages = wecom::messages_path();
    ASSERT_FALSE(messages);
    EXPECT_EQ(messages.error(), message);
  }
}

TEST(FleetHome, HomeThatIsNotUtf8Works) {
  // HOME bytes that are not valid UTF-8 are kept verbatim in the native path.
  const std::string raw = "/nonexistent/\xc3\x28home";
  e2e::EnvGuard env;
  env.set("HOME", raw).unset("TOLVA_HOME");
  EXPECT_EQ(wecom::fleet_home()->native(), raw + "/.claude");
  EXPECT_EQ(wecom::messages_path()->native(), raw + "/.claude/var/wecom/messages.db");
}

TEST(FleetHome, MessagesPathAndAllowlistPath) {
  e2e::EnvGuard env;
  env.set("TOLVA_HOME", "/h");
  EXPECT_EQ(wecom::messages_path(), fs::path("/h/var/wecom/messages.db"));
  EXPECT_EQ(wecom::allowlist_path("/h"), fs::path("/h/config/wecom-allow.json"));
}
