// `recent`: the newest messages of the store, oldest of them first, for a
// person to read. Read-only: the dispatch cursor is inbox's alone.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "allowlist_file.hpp"
#include "paths.hpp"
#include "store.hpp"
#include "verbs.hpp"

namespace wecom {
namespace {

using Json = nlohmann::ordered_json;

// An unsigned decimal count with at most one leading "+". Counts beyond
// the signed 64-bit range are capped there: they ask for everything, and a
// negative LIMIT would mean the same to SQLite only by accident.
std::optional<std::int64_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  constexpr auto k_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(n > k_max ? k_max : n);
}

void print_row(const store::MessageRow& row, bool json) {
  if (json) {
    Json o = Json::object();
    o["from"] = row.from_id;
    o["display"] = row.display ? Json(*row.display) : Json(nullptr);
    o["body"] = row.body;
    o["at"] = row.at;
    o["from_me"] = row.from_me;
    o["group"] = row.is_group;
    fmt::print("{}\n", o.dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    fmt::print("{} {}: {}\n", row.from_me ? "\u2192" : "\u2190",
               row.display ? *row.display : row.from_id, row.body);
  }
}

}  // namespace

VerbResult recent_verb(Args args) {
  std::int64_t limit = 20;
  if (const auto pos = positionals(args); !pos.empty()) {
    const auto n = parse_count(pos[0]);
    if (!n) return std::unexpected(std::string("how many? e.g. `recent 20`"));
    limit = *n;
  }
  const bool all = has_switch(args, "--all");
  const bool json = has_switch(args, "--json");
  std::optional<Allowlist> allowed;
  if (has_switch(args, "--allowed")) allowed = allowlist();

  const auto path = messages_path();
  if (!path) return std::unexpected(path.error());
  if (struct stat st{}; ::stat(path->c_str(), &st) != 0) {
    return std::unexpected(fmt::format(
        "nothing received yet ({} does not exist) \u2014 is `tolva wecom listen` running?",
        path->string()));
  }
  auto db = store::open_messages(*path);
  if (!db) return std::unexpected(db.error());
  const auto rows =
      store::read_recent(*db, all ? store::Listing::all : store::Listing::received, limit);
  if (!rows) return std::unexpected(fmt::format("reading: {}", rows.error()));

  // Fetched newest first; shown oldest first so the listing ends with the newest.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    if (allowed && !allowed->role_of(it->from_id)) continue;
    print_row(*it, json);
  }
  return 0;
}

}  // namespace wecom
