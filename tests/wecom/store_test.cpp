/*
 * Exercises the wecom message store against a real SQLite file in a fresh temporary directory. It
 * checks that opening creates the directory chain, schema and WAL journal, and that inserts keep
 * only the first copy of a platform id. It also checks that read_undrained and read_recent return
 * rows in arrival or time order, and that the dispatch cursor round-trips through the meta table.
 * The Store fixture opens the database at a nested path, and column flattens one-column queries to
 * text so tests compare raw rows. A few tests use raw sqlite3 handles or planted files to force
 * lock, open and schema failures.
 */
#include "store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e.hpp"

namespace fs = std::filesystem;
namespace store = wecom::store;

namespace {

// Builds an inbound text message carrying the fields the store persists; display defaults to
// absent so tests can see the NULL column, and the address's third flag is always false here.
comms_adapter::Inbound message(std::string id, std::string from, std::string body, std::int64_t at,
                               bool from_me = false,
                               std::optional<std::string> display = std::nullopt) {
  comms_adapter::Inbound m;
  m.body = comms_adapter::TextBody{std::move(body)};
  m.from = comms_adapter::Address{std::move(from), std::move(display), false};
  m.platform_id = std::move(id);
  m.at = at;
  m.from_me = from_me;
  return m;
}

// Every row of a one-column query, as text ("NULL" for NULL).
std::vector<std::string> column(store::Database& db, const std::string& sql) {
  // A failed prepare still yields a vector, empty, after the EXPECT records the failing SQL.
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  std::vector<std::string> out;
  // value_or(false) ends the loop both when rows run out and when step reports an error.
  while (stmt && stmt->step().value_or(false)) {
    out.push_back(stmt->column_optional_text(0).value_or("NULL"));
  }
  return out;
}

// Each test gets its own TempDir, so no database outlives a test; the path sits three directories
// deep so open_messages must create them.
class Store : public ::testing::Test {
 protected:
  e2e::TempDir tmp;
  fs::path path = tmp.path() / "fleet" / "var" / "wecom" / "messages.db";
  store::Database open() {
    auto db = store::open_messages(path);
    // A failed open is recorded as a test failure carrying the store's own error text.
    EXPECT_TRUE(db.has_value()) << db.error();
    return std::move(*db);
  }
};

}  // namespace

// Pins the statement texts: schema and insert by length, the two listing queries verbatim
// including their embedded newline and indentation. Both listings sort by at then rowid descending
// and bind the limit as ?1.
TEST(StoreSql, StatementTextsAreTheStoresContract) {
  EXPECT_EQ(store::k_schema_sql.size(), 589u);
  EXPECT_EQ(store::k_insert_sql.size(), 168u);
  EXPECT_EQ(store::recent_sql(store::Listing::received),
            "SELECT from_id, display, body, at, from_me, is_group FROM messages\n"
            "         WHERE from_me = 0 ORDER BY at DESC, rowid DESC LIMIT ?1");
  EXPECT_EQ(store::recent_sql(store::Listing::all),
            "SELECT from_id, display, body, at, from_me, is_group FROM messages\n"
            "          ORDER BY at DESC, rowid DESC LIMIT ?1");
}

TEST_F(Store, OpenCreatesDirectoriesSchemaAndWal) {
  auto db = open();
  EXPECT_TRUE(fs::is_directory(tmp.path() / "fleet" / "var" / "wecom"));
  EXPECT_EQ(column(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  // The database keeps each CREATE statement's own text; put back together
  const auto sql = column(db, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
  // Three CREATE statements: two tables and one explicit index; the autoindexes have NULL sql and
  // are filtered out.
  ASSERT_EQ(sql.size(), 3u);
  // they are the schema batch, byte for byte, less the IF NOT EXISTS that
  // SQLite leaves out of what it stores.
  std::string batch(store::k_schema_sql);
  for (auto at = batch.find(" IF NOT EXISTS"); at != std::string::npos;
       at = batch.find(" IF NOT EXISTS")) {
    // The search restarts from the beginning after each erase; 14 is the length of " IF NOT
    // EXISTS".
    batch.erase(at, 14);
  }
  // Rejoins the stored statements with the batch's own separator, semicolon, newline and
  // indentation, so the comparison is byte exact.
  EXPECT_EQ(sql[0] + ";\n         " + sql[1] + ";\n         " + sql[2] + ";", batch);
  // rowid order in sqlite_master is creation order; each table brings one automatic index from its
  // constraints.
  EXPECT_EQ(column(db, "SELECT type || ' ' || name FROM sqlite_master ORDER BY rowid"),
            (std::vector<std::string>{"table messages", "index sqlite_autoindex_messages_1",
                                      "index messages_at", "table meta",
                                      "index sqlite_autoindex_meta_1"}));
}

TEST_F(Store, ReopeningChangesNothing) {
  {
    auto db = open();
    ASSERT_EQ(store::insert_message(db, message("m1", "alice", "hi", 10), 11), 1);
    ASSERT_TRUE(store::store_cursor(db, 1).has_value());
  }
  auto db = open();
  // The schema version left by the first open is unchanged, so the second open altered no schema.
  EXPECT_EQ(column(db, "PRAGMA schema_version"), std::vector<std::string>{"3"});
  // Concatenation gives m1, alice, hi, 10, 11: at is the message time, seen_at the second argument
  // of insert_message.
  EXPECT_EQ(column(db, "SELECT platform_id || from_id || body || at || seen_at FROM messages"),
            std::vector<std::string>{"m1alicehi1011"});
  EXPECT_EQ(store::read_cursor(db), 1);
}

TEST_F(Store, InsertKeepsTheFirstCopyAndStoresNullDisplay) {
  auto db = open();
  EXPECT_EQ(store::insert_message(db, message("m1", "alice", "first", 10), 100), 1);
  // Same platform id m1: the call reports 0 rows and the first row's body, sender and NULL display
  // stay.
  EXPECT_EQ(store::insert_message(db, message("m1", "bob", "second", 20, false, "Bob"), 101), 0);
  EXPECT_EQ(store::insert_message(db, message("m2", "bob", "", 5, true, "Bob"), 102), 1);
  EXPECT_EQ(column(db, "SELECT body FROM messages ORDER BY rowid"),
            (std::vector<std::string>{"first", ""}));
  EXPECT_EQ(column(db, "SELECT quote(display) FROM messages ORDER BY rowid"),
            (std::vector<std::string>{"NULL", "'Bob'"}));
  // Reads is_group, from_me and seen_at glued together: 0,0,100 for the first row and 0,1,102 for
  // the second.
  EXPECT_EQ(column(db, "SELECT is_group || from_me || seen_at FROM messages ORDER BY rowid"),
            (std::vector<std::string>{"00100", "01102"}));
}

TEST_F(Store, RowIdsFollowArrivalNotTime) {
  auto db = open();
  for (int i = 0; i < 4; ++i) {
    // at falls 100, 99, 98, 97 while rowid rises 1 to 4; read_undrained must follow rowid.
    ASSERT_EQ(store::insert_message(
                  db, message(fmt::format("m{}", i), "alice", fmt::format("b{}", i), 100 - i), 0),
              1);
  }
  // Cursor 0 with an accept-all filter reads every row.
  const auto read = store::read_undrained(db, 0, [](std::string_view) { return true; });
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->kept.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(read->kept[i].rowid, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(read->kept[i].body, fmt::format("b{}", i));
  }
}

TEST_F(Store, UndrainedSkipsSentRowsAndRowsAtOrBelowTheCursor) {
  auto db = open();
  // Rows a to e get rowids 1 to 5.
  ASSERT_TRUE(store::insert_message(db, message("a", "alice", "1", 1), 0));
  ASSERT_TRUE(store::insert_message(db, message("b", "corp", "2", 2, true), 0));
  ASSERT_TRUE(store::insert_message(db, message("c", "bob", "3", 3, false, "Bob"), 0));
  ASSERT_TRUE(store::insert_message(db, message("d", "carol", "4", 4), 0));
  ASSERT_TRUE(store::insert_message(db, message("e", "corp", "5", 5, true), 0));
  std::vector<std::string> offered;
  // Cursor 1 excludes a; from_me rows b and e never reach the filter; bob is kept and carol
  // offered but rejected.
  const auto read = store::read_undrained(db, 1, [&](std::string_view from) {
    offered.emplace_back(from);
    return from == "bob";
  });
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(offered, (std::vector<std::string>{"bob", "carol"}));
  ASSERT_EQ(read->kept.size(), 1u);
  EXPECT_EQ(read->kept[0].rowid, 3);
  EXPECT_EQ(read->kept[0].from_id, "bob");
  EXPECT_EQ(read->kept[0].display, "Bob");
  EXPECT_EQ(read->last_rowid, 4);  // passed-over rows count; sent rows are not read

  // With a cursor past every row nothing is read, and last_rowid echoes the cursor, 7, not the
  // highest rowid, 5.
  const auto none = store::read_undrained(db, 7, [](std::string_view) { return true; });
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->kept.empty());
  EXPECT_EQ(none->last_rowid, 7);
}

TEST_F(Store, RecentIsNewestFirstWithTiesByArrival) {
  auto db = open();
  // b, c and d share at 9; rowid DESC puts the latest arrival, d, first among them.
  ASSERT_TRUE(store::insert_message(db, message("a", "alice", "old", 5), 0));
  ASSERT_TRUE(store::insert_message(db, message("b", "alice", "tie-first", 9), 0));
  ASSERT_TRUE(store::insert_message(db, message("c", "corp", "sent", 9, true), 0));
  ASSERT_TRUE(store::insert_message(db, message("d", "alice", "tie-last", 9), 0));
  auto bodies = [&](store::Listing l, std::int64_t n) {
    std::vector<std::string> out;
    const auto rows = store::read_recent(db, l, n);
    EXPECT_TRUE(rows.has_value());
    for (const auto& r : rows.value_or(std::vector<store::MessageRow>{})) out.push_back(r.body);
    return out;
  };
  EXPECT_EQ(bodies(store::Listing::received, 20),
            (std::vector<std::string>{"tie-last", "tie-first", "old"}));
  // all includes the sent row c; the limit of 2 stops right after it.
  EXPECT_EQ(bodies(store::Listing::all, 2), (std::vector<std::string>{"tie-last", "sent"}));
  // A limit of 0 gives no rows rather than an error.
  EXPECT_EQ(bodies(store::Listing::all, 0), std::vector<std::string>{});
}

TEST_F(Store, CursorRowMissingOrNotANumberCountsAsZero) {
  auto db = open();
  EXPECT_EQ(store::read_cursor(db), 0);
  // A non-numeric value, 'seven', reads as 0 instead of failing; store_cursor then overwrites that
  // same row, as the single 42 in meta shows.
  ASSERT_TRUE(db.exec("INSERT INTO meta VALUES ('dispatch_cursor', 'seven')").has_value());
  EXPECT_EQ(store::read_cursor(db), 0);
  ASSERT_TRUE(store::store_cursor(db, 42).has_value());
  EXPECT_EQ(store::read_cursor(db), 42);
  EXPECT_EQ(column(db, "SELECT value FROM meta"), std::vector<std::string>{"42"});
}

TEST(ParseCursor, SignedDecimalOnly) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;
  } const cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"1e3", std::nullopt},
      {"٣", std::nullopt},
  };
  // Only an optional single sign followed by decimal digits within int64 is accepted; overflow,
  // whitespace, exponents and non-ASCII characters give nothing.
  for (const auto& c : cases) EXPECT_EQ(store::parse_cursor(c.in), c.want) << c.in;
}

TEST_F(Store, CursorReadFailureIsReported) {
  { auto created = open(); }
  // Another connection holds the file exclusively past the reader's patience.
  auto holder = open();
  ASSERT_TRUE(holder.exec("PRAGMA locking_mode = EXCLUSIVE").has_value());
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE").has_value());
  sqlite3* raw = nullptr;
  // A second, plain connection opened outside the store; its 20 ms busy timeout makes it give up
  // quickly on the holder's exclusive lock.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  store::Database reader(raw);
  sqlite3_busy_timeout(raw, 20);
  const auto r = store::read_cursor(reader);
  ASSERT_FALSE(r.has_value());
  // read_cursor passes SQLite's message through unchanged.
  EXPECT_EQ(r.error(), "database is locked");
}

TEST_F(Store, OpenFailuresNameWhatFailed) {
  e2e::write_file(tmp.path() / "file", "x");
  // A regular file where a directory is needed makes the directory-creation step fail.
  auto r = store::open_messages(tmp.path() / "file" / "wecom" / "messages.db");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("creating " + (tmp.path() / "file" / "wecom").string() + ": "))
      << r.error();

  fs::create_directories(tmp.path() / "dir.db");
  // A directory at the database path fails at the open step.
  r = store::open_messages(tmp.path() / "dir.db");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("opening " + (tmp.path() / "dir.db").string() + ": "))
      << r.error();

  e2e::write_file(tmp.path() / "not-a-db", std::string(4096, 'x'));
  r = store::open_messages(tmp.path() / "not-a-db");
  ASSERT_FALSE(r.has_value());
  // A 4096-byte file of junk is only detected at the WAL step, and that error carries no path.
  EXPECT_EQ(r.error(), "enabling WAL: file is not a database");
}

TEST_F(Store, ForeignTablesAreLeftAlone) {
  {
    auto db = open();
    // Renaming meta.value leaves a table that IF NOT EXISTS will not recreate on reopen.
    ASSERT_TRUE(db.exec("ALTER TABLE meta RENAME COLUMN value TO v").has_value());
  }
  auto db = open();
  const auto r = store::read_cursor(db);
  ASSERT_FALSE(r.has_value());
  // read_cursor surfaces SQLite's column error rather than repairing the table.
  EXPECT_EQ(r.error(), "no such column: value");
}
