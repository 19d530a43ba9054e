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

#include <cerrno>
#include <cstdio>
#include <map>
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

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Writes the emitted rows. In JSON the banner is most of each line and the
// same for every row of one sender, so its serialised text is made once per
// sender and display name; it goes in as the value of the object's last
// member, `provenance`.
class Emitter {
 public:
  explicit Emitter(Format format) : m_format(format) {}

  void emit(const store::MessageRow& row, Role role) {
    if (m_format == Format::text) {
      fmt::print("[{}] {}: {}\n", role.as_str(), row.display ? *row.display : row.from_id,
                 row.body);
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
    std::string line = dump(o);
    line.pop_back();  // the closing brace
    line += ",\"provenance\":";
    line += provenance(row, role);
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }

 private:
  // The banner as a serialised JSON string.
  const std::string& provenance(const store::MessageRow& row, Role role) {
    std::string key = row.from_id;
    if (row.display) (key += '\0') += *row.display;
    auto it = m_provenance.find(key);
    if (it == m_provenance.end()) {
      const auto banner = tolva_core::config::senders::banner(
          role, "wecom", userid_of(row.from_id),
          row.display ? std::optional<std::string_view>(*row.display) : std::nullopt);
      it = m_provenance.emplace(std::move(key), dump(Json(banner))).first;
    }
    return it->second;
  }

  Format m_format;
  std::map<std::string, std::string> m_provenance;  // by sender and display name
};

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
  // Rows from senders without an entry, and from contact and external
  // senders unless asked for, are passed over: the cursor still moves past them.
  const auto admitted = [&](std::string_view from_id) {
    const auto role = allowed->role_of(from_id);
    return role && (role->may_inject() || all_roles);
  };
  const auto read = store::read_undrained(*db, *cursor, admitted);
  if (!read) return std::unexpected(fmt::format("reading: {}", read.error()));

  Emitter out(format);
  for (const auto& row : read->kept) out.emit(row, *allowed->role_of(row.from_id));
  const std::int64_t next = read->last_rowid;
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
