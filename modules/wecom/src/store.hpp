// The message store: one SQLite file in WAL mode holding every message that
// crossed the door (table `messages`, rowid = arrival order) and the inbox
// dispatch cursor (table `meta`). A thin RAII layer over the C API; the
// statement texts below are the store's contract and are used verbatim.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace wecom::store {

// The schema batch, stored inside the database file by its CREATE statements.
extern const std::string_view k_schema_sql;
extern const std::string_view k_insert_sql;
extern const std::string_view k_read_cursor_sql;
extern const std::string_view k_read_undrained_sql;
extern const std::string_view k_store_cursor_sql;
// The newest-first listing: template head + filter fragment + tail.
extern const std::string_view k_recent_head_sql;
extern const std::string_view k_recent_tail_sql;

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* s) : m_stmt(s) {}

  void bind_text(int index, std::string_view value);
  void bind_int64(int index, std::int64_t value);
  void bind_null(int index);
  // true: a row is ready; false: done; error: the database's message.
  [[nodiscard]] std::expected<bool, std::string> step();
  [[nodiscard]] std::int64_t column_int64(int index) const;
  [[nodiscard]] std::string column_text(int index) const;
  // Valid until the next step, reset or column call on this statement.
  [[nodiscard]] std::string_view column_view(int index) const;
  [[nodiscard]] std::optional<std::string> column_optional_text(int index) const;
  void reset();

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const;
  };
  std::unique_ptr<sqlite3_stmt, Finalizer> m_stmt;
};

class Database {
 public:
  Database() = default;
  explicit Database(sqlite3* db) : m_db(db) {}

  [[nodiscard]] std::expected<Statement, std::string> prepare(std::string_view sql);
  [[nodiscard]] std::expected<void, std::string> exec(const std::string& sql);
  [[nodiscard]] int changes() const;
  [[nodiscard]] std::string last_error() const;
  [[nodiscard]] sqlite3* handle() const { return m_db.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Closer> m_db;
};

// Creates missing parent directories, opens (creating) the file, turns on
// extended codes and a 5000 ms busy timeout, WAL mode, then the schema.
// Errors: "creating {dir}: …", "opening {path}: …", "enabling WAL: …",
// "creating tables: …".
[[nodiscard]] std::expected<Database, std::string> open_messages(const std::filesystem::path& path);

// One INSERT OR IGNORE in autocommit mode. Returns the rows changed: 1 for a
// new message, 0 for one already stored. Error: "storing a message: …".
[[nodiscard]] std::expected<int, std::string> insert_message(Database& db,
                                                             const comms_adapter::Inbound& msg,
                                                             std::int64_t seen_at);

// One stored message as the readers see it. `rowid` is arrival order.
struct MessageRow {
  std::int64_t rowid = 0;
  std::string from_id;
  std::optional<std::string> display;
  std::string body;
  std::int64_t at = 0;
  bool from_me = false;
  bool is_group = false;
};

// The dispatch cursor's text as a number: an optional sign, then decimal
// digits only, within the signed 64-bit range.
[[nodiscard]] std::optional<std::int64_t> parse_cursor(std::string_view text);

// The dispatch cursor: 0 when the row is missing or does not hold a
// number. Error: the database's message when the read itself fails (for
// example a lock held past the busy timeout).
[[nodiscard]] std::expected<std::int64_t, std::string> read_cursor(Database& db);

// Stores the cursor as decimal text. Error: the database's message.
[[nodiscard]] std::expected<void, std::string> store_cursor(Database& db, std::int64_t cursor);

// What a drain read: the rows it kept, in rowid order, and the highest
// rowid it read, kept or not (the cursor it started from when none).
struct Undrained {
  std::vector<MessageRow> kept;
  std::int64_t last_rowid = 0;
};

// Decides, from a row's `from_id`, whether the caller wants the row itself.
using SenderFilter = std::function<bool(std::string_view from_id)>;

// Every received row (from_me = 0) with a rowid above `cursor`, in rowid
// order, read to the end before returning; only the rows that `keep`
// accepts are materialised. `from_me` is false in every kept row.
// Error: the database's message.
[[nodiscard]] std::expected<Undrained, std::string> read_undrained(Database& db,
                                                                   std::int64_t cursor,
                                                                   const SenderFilter& keep);

enum class Listing { received, all };

// The listing statement: template head, the filter for `listing`, tail.
[[nodiscard]] std::string recent_sql(Listing listing);

// At most `limit` rows, newest first (at, then rowid, descending), received
// only or all. `rowid` is not read and stays 0. Error: the database's message.
[[nodiscard]] std::expected<std::vector<MessageRow>, std::string> read_recent(Database& db,
                                                                              Listing listing,
                                                                              std::int64_t limit);

// The insert statement prepared once, for a writer that stores many messages
// on one connection (`listen`). Error: the database's message.
[[nodiscard]] std::expected<Statement, std::string> prepare_insert(Database& db);

// insert_message on a statement from prepare_insert; it is reset afterwards.
[[nodiscard]] std::expected<int, std::string> insert_message(Database& db, Statement& insert,
                                                             const comms_adapter::Inbound& msg,
                                                             std::int64_t seen_at);

}  // namespace wecom::store
