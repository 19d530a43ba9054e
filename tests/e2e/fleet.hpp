// A temporary fleet home with a message store the test fills directly
// (through the store's own insert statement) and an allowlist file, for
// the end-to-end tests of the readers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e.hpp"
#include "store.hpp"

namespace e2e {

class Fleet {
 public:
  struct Row {
    std::string from;
    std::string body;
    std::int64_t at = 1000;
    bool from_me = false;
    std::optional<std::string> display = std::nullopt;
    bool group = false;
  };

  [[nodiscard]] const std::filesystem::path& root() const { return m_home.path(); }
  [[nodiscard]] std::filesystem::path store_path() const {
    return root() / "fleet" / "var" / "wecom" / "messages.db";
  }
  [[nodiscard]] std::filesystem::path allow_path() const {
    return root() / "fleet" / "config" / "wecom-allow.json";
  }

  // Stores rows in order (creating the store on first use); platform ids
  // are generated, so every row is new.
  void add(const std::vector<Row>& rows);
  // Creates the store without rows.
  void create_store() { (void)db(); }
  // Writes the allowlist file as given.
  void allow(const std::string& text) { write_file(allow_path(), text); }
  // {"senders": {id: {"role": role}}} for each (id, role).
  void allow(const std::vector<std::pair<std::string, std::string>>& entries);

  // The stored dispatch cursor text, or nothing when the row is missing.
  [[nodiscard]] std::optional<std::string> cursor();
  // Runs SQL against the store.
  void exec(const std::string& sql);

  // Runs tolva-wecom with this fleet home.
  [[nodiscard]] Result run(const std::vector<std::string>& args, const Env& extra = {}) const {
    return wecom(root(), args, extra);
  }

 private:
  wecom::store::Database& db();
  TempDir m_home;
  std::optional<wecom::store::Database> m_db;
  int m_next_id = 0;
};

}  // namespace e2e
