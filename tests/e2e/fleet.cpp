/*
 * A temporary fleet for the end-to-end tests. The message store opens lazily on the first db()
 * call and stays open for the object's life. Rows go in through the store's own insert function
 * with generated platform ids. The allowlist is rendered as JSON text, and the dispatch cursor is
 * read straight from the meta table. SQL failures either throw or fail the current test.
 */
#include "fleet.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace e2e {

wecom::store::Database& Fleet::db() {
  if (!m_db) {
    auto opened = wecom::store::open_messages(store_path());
    // Callers get no store on failure; the open error becomes an exception.
    if (!opened) throw std::runtime_error(opened.error());
    m_db = std::move(*opened);
  }
  return *m_db;
}

void Fleet::add(const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    comms_adapter::Inbound m;
    m.body = comms_adapter::TextBody{r.body};
    m.from = comms_adapter::Address{r.from, r.display, r.group};
    // Pre-increment yields msg-1, msg-2 and so on, so ids never repeat within one Fleet.
    m.platform_id = fmt::format("msg-{}", ++m_next_id);
    m.at = r.at;
    m.from_me = r.from_me;
    const auto inserted = wecom::store::insert_message(db(), m, r.at);
    ASSERT_EQ(inserted, 1) << (inserted ? "" : inserted.error());
  }
}

void Fleet::allow(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string text = "{\"senders\": {";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // For example, {("olga","owner"),("tom","trusted")} becomes {"senders": {"olga": {"role":
    // "owner"}, "tom": {"role": "trusted"}}}.
    text += fmt::format("{}\"{}\": {{\"role\": \"{}\"}}", i ? ", " : "", entries[i].first,
                        entries[i].second);
  }
  allow(text + "}}");
}

std::optional<std::string> Fleet::cursor() {
  auto stmt = db().prepare("SELECT value FROM meta WHERE key = 'dispatch_cursor'");
  if (!stmt) throw std::runtime_error(stmt.error());
  const auto row = stmt->step();
  if (!row) throw std::runtime_error(row.error());
  // A step without a row means no cursor has been written yet.
  if (!*row) return std::nullopt;
  return stmt->column_text(0);
}

void Fleet::exec(const std::string& sql) {
  const auto r = db().exec(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error();
}

}  // namespace e2e
