// The message store: one SQLite file in WAL mode holding every message that
// crossed the door (table `messages`, rowid = arrival order) and the inbox
// dispatch cursor (table `meta`). A thin RAII layer over the C API; the
// statement texts below are the store's contract and are used verbatim.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The insert statement prepared once, for a writer that stores many messages
// on one connection (`listen`). Error: the database's message.
[[nodiscard]] std::expected<Statement, std::string> prepare_insert(Database& db);

// insert_message on a statement from prepare_insert; it is reset afterwards.
[[nodiscard]] std::expected<int, std::string> insert_message(Database& db, Statement& insert,
                                                             const comms_adapter::Inbound& msg,
                                                             std::int64_t seen_at);

}  // namespace wecom::store
