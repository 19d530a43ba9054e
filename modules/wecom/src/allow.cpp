#include "allow.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "allowlist_file.hpp"
#include "paths.hpp"
#include "text/text.hpp"
#include "verbs.hpp"

namespace wecom {
namespace {

namespace fs = std::filesystem;
using tolva_core::config::senders::Role;
using tolva_core::text::debug_quote;

// Left-aligned in `width` characters (not bytes, not display columns); a
// longer value is kept whole.
std::string pad(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = tolva_core::text::char_count(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

VerbResult list(const Allowlist& allowed) {
  if (allowed.empty()) {
    fmt::print(
        "(empty \u2014 nobody may command the fleet over WeCom)\n"
        "add someone: tolva wecom allow add <corp userid> --role <role>\n");
    return 0;
  }
  std::string out;
  for (const auto& [id, entry] : allowed) {
    out += fmt::format("{} {} {}\n", pad(entry.role.as_str(), 9), pad(id, 16),
                       entry.name ? std::string_view(*entry.name) : "\u2014");
    out += fmt::format("          {}\n", entry.role.describe());
  }
  fmt::print("{}", out);
  return 0;
}

std::string role_menu() {
  std::string out = "--role is required. Choose one:";
  for (const Role r : Role::ALL) out += fmt::format("\n  {:<9} {}", r.as_str(), r.describe());
  return out;
}

VerbResult add(Args args, const std::vector<std::string>& pos, const fs::path& path) {
  if (pos.size() < 2) {
    return std::unexpected(
        std::string("usage: wecom allow add <corp userid> --role <role> [--name X]"));
  }
  const std::string& userid = pos[1];
  if (!valid_userid(userid)) {
    return std::unexpected(fmt::format(
        "{} is not a corp UserID \u2014 use the admin-assigned account id from the corp "
        "directory (\u901a\u8baf\u5f55), not a display name. `tolva wecom recent --all` shows "
        "each sender's id",
        debug_quote(userid)));
  }
  const auto role_text = flag_value(args, "--role");
  if (!role_text) return std::unexpected(role_menu());
  const auto role = Role::parse(*role_text);
  if (!role) return std::unexpected(fmt::format("unknown role {}", debug_quote(*role_text)));
  auto name = flag_value(args, "--name");

  // Rewriting holds only what was read: a list that is there but cannot be
  // read back must not be replaced by one holding just this entry.
  auto allowed = allowlist_for_rewrite(path);
  if (!allowed) {
    return std::unexpected(
        fmt::format("{} \u2014 not rewriting it; fix the file or move it aside, then add again",
                    allowed.error()));
  }
  const auto before = allowed->get(userid);
  allowed->insert(userid, *role, std::move(name));
  if (auto w = write_allowlist(path, *allowed); !w) return std::unexpected(w.error());

  if (!before) {
    fmt::print("allowed {} as {}\n", userid, role->as_str());
  } else if (before->role == *role) {
    fmt::print("{} unchanged ({})\n", userid, role->as_str());
  } else {
    fmt::print("{}: {} -> {}\n", userid, before->role.as_str(), role->as_str());
  }
  if (!role->may_inject()) {
    fmt::print("  note: {} senders never reach a pane \u2014 their text is data.\n",
               role->as_str());
  }
  return 0;
}

VerbResult remove(Allowlist allowed, const std::vector<std::string>& pos, const fs::path& path) {
  if (pos.size() < 2) return std::unexpected(std::string("usage: wecom allow rm <userid>"));
  const std::string& userid = pos[1];
  if (!allowed.remove(userid)) {
    return std::unexpected(fmt::format("{} was not on the list", userid));
  }
  if (auto w = write_allowlist(path, allowed); !w) return std::unexpected(w.error());
  fmt::print("removed {}\n", userid);
  return 0;
}

}  // namespace

bool valid_userid(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    if (c == ':' || c < '!' || c > '~') return false;
  }
  return true;
}

VerbResult allow_verb(Args args) {
  const auto pos = positionals(args);
  const auto home = fleet_home();
  if (!home) return std::unexpected(home.error());
  const fs::path path = allowlist_path(*home);
  Allowlist allowed = allowlist();

  if (pos.empty() || pos[0] == "list") return list(allowed);
  if (pos[0] == "add") return add(args, pos, path);
  if (pos[0] == "rm" || pos[0] == "remove") return remove(std::move(allowed), pos, path);
  return std::unexpected(fmt::format("unknown: allow {} (expected list, add, rm)", pos[0]));
}

}  // namespace wecom
