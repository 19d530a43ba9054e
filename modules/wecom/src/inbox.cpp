// `inbox`: the drain the fleet's dispatch loop polls. Each call hands over,
// once, the received messages stored since the previous call whose sender
// the allowlist admits, and moves the dispatch cursor past every row it
// read, emitted or not.
//
// Delivery is at least once: the cursor moves only after every line has
// reached standard output, so a drain that dies or fails before that
// leaves its rows for the next one. The cursor moves to the highest rowid
// this drain read, never to the table's end, so a row stored while a
// drain runs is left for the next drain.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "allowlist_file.hpp"
#include "config/senders.hpp"
#include "paths.hpp"
#include "store.hpp"
#include "verbs.hpp"

namespace wecom {
namespace {

using Json = nlohmann::ordered_json;
using tolva_core::config::senders::Role;

enum class Format { text, json };

// The bare UserID of a stored sender: the text after the last ":".
std::string_view userid_of(std::string_view from_id) {
  const auto colon = from_id.rfind(':');
  return colon == std::string_view::npos ? from_id : from_id.substr(colon + 1);
}

void emit(const store::MessageRow& row, Role role, Format format) {
  if (format == Format::text) {
    fmt::print("[{}] {}: {}\n", role.as_str(), row.display ? *row.display : row.from_id, row.body);
    return;
  }
  Json o = Json::object();
  o["from"] = row.from_id;
  o["display"] = row.display ? Json(*row.display) : Json(nullptr);
  o["body"] = row.body;
  o["at"] = row.at;
  o["group"] = row.is_group;
  o["role"] = role.as_str();
  o["may_inject"] = role.may_inject();
  o["may_command_fleet"] = role.may_command_fleet();
  o["provenance"] = tolva_core::config::senders::banner(
      role, "wecom", userid_of(row.from_id),
      row.display ? std::optional<std::string_view>(*row.display) : std::nullopt);
  fmt::print("{}\n", o.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

VerbResult inbox_verb(Args args) {
  const Format format = has_switch(args, "--json") ? Format::json : Format::text;
  const bool peek = has_switch(args, "--peek");
  const bool all_roles = has_switch(args, "--all-roles");

  const auto path = messages_path();
  if (!path) return std::unexpected(path.error());
  if (struct stat st{}; ::stat(path->c_str(), &st) != 0) return 0;  // nothing received yet
  auto db = store::open_messages(*path);
  if (!db) return std::unexpected(db.error());

  // A cursor that cannot be read is an error, not 0: starting over would
  // hand every stored command to the agents again.
  const auto cursor = store::read_cursor(*db);
  if (!cursor) return std::unexpected(fmt::format("reading the cursor: {}", cursor.error()));
  const auto allowed = allowlist_checked();
  if (!allowed) {
    return std::unexpected(
        fmt::format("{} \u2014 refusing to drain; fix the file and re-poll", allowed.error()));
  }
  const auto rows = store::read_undrained(*db, *cursor);
  if (!rows) return std::unexpected(fmt::format("reading: {}", rows.error()));

  std::int64_t next = *cursor;
  for (const auto& row : *rows) {
    next = std::max(next, row.rowid);
    const auto role = allowed->role_of(row.from_id);
    if (!role) continue;
    if (!role->may_inject() && !all_roles) continue;
    emit(row, *role, format);
  }
  // Moving the cursor claims the rows: only once they are all out.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return std::unexpected(fmt::format("writing to standard output: {}",
                                       std::error_code(errno, std::generic_category()).message()));
  }
  if (!peek && next > *cursor) {
    if (auto w = store::store_cursor(*db, next); !w) {
      return std::unexpected(fmt::format("advancing the cursor: {}", w.error()));
    }
  }
  return 0;
}

}  // namespace wecom
