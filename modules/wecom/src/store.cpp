/*
 * Wraps the SQLite C API for the message store and implements its reads and writes. Statement and
 * Database own their handles through unique_ptr deleters, so finalize and close happen on
 * destruction. open_messages must run first to give a connection with WAL and the schema in place.
 * Every other function takes that Database and prepares its own statement per call, except the
 * prepare_insert path, which reuses one insert statement and resets it after each step. Failures
 * come back as the database's message, sometimes prefixed with what was being done.
 */
#include "store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "files/replace.hpp"

namespace wecom::store {

namespace fs = std::filesystem;

// Several statements in one string, so it goes through exec; prepare would compile only the first.
// The platform_id primary key is what lets the insert's OR IGNORE drop a message already stored.
const std::string_view k_schema_sql =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "             platform_id TEXT PRIMARY KEY,\n"
    "             from_id     TEXT NOT NULL,\n"
    "             display     TEXT,\n"
    "             is_group    INTEGER NOT NULL DEFAULT 0,\n"
    "             from_me     INTEGER NOT NULL DEFAULT 0,\n"
    "             body        TEXT NOT NULL,\n"
    "             at          INTEGER NOT NULL,\n"
    "             seen_at     INTEGER NOT NULL\n"
    "         );\n"
    "         CREATE INDEX IF NOT EXISTS messages_at ON messages(at DESC);\n"
    "         CREATE TABLE IF NOT EXISTS meta (\n"
    "             key   TEXT PRIMARY KEY,\n"
    "             value TEXT NOT NULL\n"
    "         );";

// A duplicate platform_id is skipped without error, so changes() afterwards is 0 rather than 1.
const std::string_view k_insert_sql =
    "INSERT OR IGNORE INTO messages\n"
    "               (platform_id, from_id, display, is_group, from_me, body, at, seen_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

const std::string_view k_read_cursor_sql = "SELECT value FROM meta WHERE key = 'dispatch_cursor'";

// Ascending rowid means arrival order, so the highest rowid read is the last one seen.
const std::string_view k_read_undrained_sql =
    "SELECT rowid, from_id, display, body, at, is_group FROM messages\n"
    "             WHERE rowid > ?1 AND from_me = 0 ORDER BY rowid ASC";

const std::string_view k_store_cursor_sql =
    "INSERT INTO meta (key, value) VALUES ('dispatch_cursor', ?1)\n"
    "             ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// The head ends in whitespace and the tail starts with a space, so the optional WHERE fragment can
// sit between them: Listing::all gives head + " ORDER BY …", received gives head + "WHERE from_me
// = 0" + tail.
const std::string_view k_recent_head_sql =
    "SELECT from_id, display, body, at, from_me, is_group FROM messages\n         ";
const std::string_view k_recent_tail_sql = " ORDER BY at DESC, rowid DESC LIMIT ?1";

void Statement::Finalizer::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
void Database::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` may go out of scope right after the
  // call. The explicit length means no terminator is needed.
  sqlite3_bind_text(m_stmt.get(), index, value.data(), static_cast<int>(value.size()),
                    SQLITE_TRANSIENT);
}
void Statement::bind_int64(int index, std::int64_t value) {
  sqlite3_bind_int64(m_stmt.get(), index, value);
}
void Statement::bind_null(int index) { sqlite3_bind_null(m_stmt.get(), index); }

std::expected<bool, std::string> Statement::step() {
  const int rc = sqlite3_step(m_stmt.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // A statement has no message of its own; it is read from the connection that owns it.
  return std::unexpected(std::string(sqlite3_errmsg(sqlite3_db_handle(m_stmt.get()))));
}

std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(m_stmt.get(), index);
}

std::string Statement::column_text(int index) const { return std::string(column_view(index)); }

std::string_view Statement::column_view(int index) const {
  // Text is fetched before its byte count, so the count is for the text form of the value. A NULL
  // column gives a null pointer and becomes an empty view.
  const auto* p = sqlite3_column_text(m_stmt.get(), index);
  const int n = sqlite3_column_bytes(m_stmt.get(), index);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  // Keeps a NULL display apart from an empty one, which column_text would merge.
  if (sqlite3_column_type(m_stmt.get(), index) == SQLITE_NULL) return std::nullopt;
  return column_text(index);
}

void Statement::reset() {
  sqlite3_reset(m_stmt.get());
  // Clearing the bindings after the reset means a reused statement carries no value over from the
  // previous message.
  sqlite3_clear_bindings(m_stmt.get());
}

std::expected<Statement, std::string> Database::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(m_db.get(), sql.data(), static_cast<int>(sql.size()), &s, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(last_error());
  }
  return Statement(s);
}

std::expected<void, std::string> Database::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(m_db.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : last_error();
    sqlite3_free(err);
    return std::unexpected(msg);
  }
  return {};
}

int Database::changes() const { return sqlite3_changes(m_db.get()); }

std::string Database::last_error() const { return sqlite3_errmsg(m_db.get()); }

std::expected<Database, std::string> open_messages(const fs::path& path) {
  if (const auto ec = tolva_core::files::create_parent_directories(path)) {
    return std::unexpected(
        fmt::format("creating {}: {}", path.parent_path().string(), ec.message()));
  }
  // A NUL inside the path would cut it short at c_str(), so another file would be opened; such
  // paths are refused.
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    return std::unexpected(fmt::format("opening {}: path contains a NUL byte", path.string()));
  }
  sqlite3* raw = nullptr;
  // NOMUTEX leaves the connection unserialised, so one Database must be used by one thread at a
  // time. URI lets a "file:" path carry options.
  const int rc = sqlite3_open_v2(
      native.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before rc is checked, so a handle returned with a failure is still closed by the
  // Closer.
  Database db(raw);
  if (rc != SQLITE_OK) {
    // A null handle leaves no connection to ask, so the message comes from the result code.
    std::string msg = raw != nullptr ? db.last_error() : sqlite3_errstr(rc);
    return std::unexpected(fmt::format("opening {}: {}", path.string(), msg));
  }
  sqlite3_extended_result_codes(raw, 1);
  // Another connection's lock is waited on for up to 5000 ms before a statement fails with a busy
  // error.
  sqlite3_busy_timeout(raw, 5000);
  if (auto r = db.exec("PRAGMA journal_mode = WAL"); !r) {
    return std::unexpected(fmt::format("enabling WAL: {}", r.error()));
  }
  if (auto r = db.exec(std::string(k_schema_sql)); !r) {
    return std::unexpected(fmt::format("creating tables: {}", r.error()));
  }
  return db;
}

std::expected<Statement, std::string> prepare_insert(Database& db) {
  return db.prepare(k_insert_sql);
}

std::expected<int, std::string> insert_message(Database& db, Statement& stmt,
                                               const comms_adapter::Inbound& msg,
                                               std::int64_t seen_at) {
  const auto* text = std::get_if<comms_adapter::TextBody>(&msg.body);
  stmt.bind_text(1, msg.platform_id);
  stmt.bind_text(2, msg.from.id);
  if (msg.from.display) {
    stmt.bind_text(3, *msg.from.display);
  } else {
    stmt.bind_null(3);
  }
  stmt.bind_int64(4, msg.from.is_group ? 1 : 0);
  stmt.bind_int64(5, msg.from_me ? 1 : 0);
  stmt.bind_text(6, text != nullptr ? std::string_view(text->text) : std::string_view());
  stmt.bind_int64(7, msg.at);
  stmt.bind_int64(8, seen_at);
  auto r = stmt.step();
  // Reset comes before the result is checked, so the shared insert statement is reusable even
  // after a failed step.
  stmt.reset();
  if (!r) return std::unexpected(fmt::format("storing a message: {}", r.error()));
  return db.changes();
}

std::optional<std::int64_t> parse_cursor(std::string_view text) {
  std::string_view digits = text;
  // Example "-9223372036854775808": the sign is dropped for the digit check, then `first` steps
  // back onto it so from_chars parses the most negative value. "+5" gives 5; "", "-" and "12a"
  // give nullopt.
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes the minus sign itself (so the most negative value
  // parses) but not a plus sign.
  const char* first = negative ? digits.data() - 1 : digits.data();
  const char* last = digits.data() + digits.size();
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  // A value beyond the 64-bit range gives result_out_of_range and so nullopt.
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

std::expected<std::int64_t, std::string> read_cursor(Database& db) {
  auto stmt = db.prepare(k_read_cursor_sql);
  if (!stmt) return std::unexpected(stmt.error());
  const auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // With no row, or with text that does not parse, the cursor is 0, and a drain reads again from
  // the first received row.
  if (!*row) return 0;
  return parse_cursor(stmt->column_text(0)).value_or(0);
}

std::expected<void, std::string> store_cursor(Database& db, std::int64_t cursor) {
  auto stmt = db.prepare(k_store_cursor_sql);
  if (!stmt) return std::unexpected(stmt.error());
  // The upsert replaces the one 'dispatch_cursor' row or creates it.
  stmt->bind_text(1, std::to_string(cursor));
  if (auto r = stmt->step(); !r) return std::unexpected(r.error());
  return {};
}

std::expected<Undrained, std::string> read_undrained(Database& db, std::int64_t cursor,
                                                     const SenderFilter& keep) {
  auto stmt = db.prepare(k_read_undrained_sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_int64(1, cursor);
  // Starting at `cursor` means a read that finds no rows hands back the same cursor.
  Undrained out{.kept = {}, .last_rowid = cursor};
  for (;;) {
    const auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    const std::int64_t rowid = stmt->column_int64(0);
    // Raised before the filter runs, so rows that `keep` rejects still move the cursor past them
    // and are not read again.
    out.last_rowid = std::max(out.last_rowid, rowid);
    if (!keep(stmt->column_view(1))) continue;
    out.kept.push_back(MessageRow{.rowid = rowid,
                                  .from_id = stmt->column_text(1),
                                  .display = stmt->column_optional_text(2),
                                  .body = stmt->column_text(3),
                                  .at = stmt->column_int64(4),
                                  .from_me = false,
                                  .is_group = stmt->column_int64(5) != 0});
  }
}

std::string recent_sql(Listing listing) {
  std::string sql(k_recent_head_sql);
  // Only the received listing filters; all keeps sent rows too.
  if (listing == Listing::received) sql += "WHERE from_me = 0";
  sql += k_recent_tail_sql;
  return sql;
}

std::expected<std::vector<MessageRow>, std::string> read_recent(Database& db, Listing listing,
                                                                std::int64_t limit) {
  auto stmt = db.prepare(recent_sql(listing));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_int64(1, limit);
  std::vector<MessageRow> rows;
  for (;;) {
    const auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    rows.push_back(MessageRow{.rowid = 0,
                              .from_id = stmt->column_text(0),
                              .display = stmt->column_optional_text(1),
                              .body = stmt->column_text(2),
                              .at = stmt->column_int64(3),
                              .from_me = stmt->column_int64(4) != 0,
                              .is_group = stmt->column_int64(5) != 0});
  }
}

// Prepares a fresh statement for this one message; the error from preparing gets the same prefix
// as one from storing.
std::expected<int, std::string> insert_message(Database& db, const comms_adapter::Inbound& msg,
                                               std::int64_t seen_at) {
  auto stmt = prepare_insert(db);
  if (!stmt) return std::unexpected(fmt::format("storing a message: {}", stmt.error()));
  return insert_message(db, *stmt, msg, seen_at);
}

}  // namespace wecom::store
