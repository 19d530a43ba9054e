/*
 * Helpers for the outbound end-to-end tests: they build the environment that points the binary at
 * the fake WeCom API, read back the messages store the binary wrote, scan output and stored data
 * for credentials, and strip log lines from standard error. expect_clean combines the secret scan
 * with the ledger file and stored_rows. Run it before without_log, because the trace lines it must
 * inspect are removed by that step.
 */
#include "outbound_support.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "store.hpp"
#include "wecom/app.hpp"

namespace outbound {

namespace fs = std::filesystem;

e2e::Env env_for(const std::string& base) {
  // Trace logging sends every log line to standard error, where the leak check can see it.
  return {{"WECOM_CORP_ID", k_corp},
          {"WECOM_AGENT_ID", k_agent},
          {"WECOM_APP_SECRET", k_secret},
          {"TOLVA_WECOM_API_BASE", base},
          {"TOLVA_WECOM_LOG", "trace"}};
}

std::vector<Row> stored_rows(const fs::path& home) {
  const fs::path db_path = home / "fleet" / "var" / "wecom" / "messages.db";
  std::vector<Row> rows;
  // Before any run has stored something there is no database; an empty vector is returned and the
  // store is not created by reading.
  if (!fs::exists(db_path)) return rows;
  auto db = wecom::store::open_messages(db_path);
  EXPECT_TRUE(db) << db.error();
  if (!db) return rows;
  auto st = db->prepare(
      "SELECT platform_id, from_id, display, is_group, from_me, body, at, seen_at FROM messages "
      "ORDER BY rowid");
  EXPECT_TRUE(st);
  if (!st) return rows;
  while (true) {
    auto step = st->step();
    // Both a failed step and the end of the rows stop the loop.
    if (!step || !*step) break;
    // The column indexes follow the SELECT list, which matches the field order of Row.
    rows.push_back(Row{st->column_text(0), st->column_text(1), st->column_optional_text(2),
                       st->column_int64(3), st->column_int64(4), st->column_text(5),
                       st->column_int64(6), st->column_int64(7)});
  }
  return rows;
}

void expect_no_secrets(const std::string& where, const std::string& text) {
  // The raw Secret, its form encoding, a fragment of it, the fake's token, the callback token, the
  // AES key, and the URL pieces that would carry a credential. The corp ID is left out because
  // output shows it as the account.
  const std::string needles[] = {
      k_secret,         comms_adapter::wecom::form_encode(k_secret),
      "S3cr3t",         e2e::FakeWecom::token(),
      k_callback_token, k_aes_key,
      "corpsecret",     "access_token=",
      "/cgi-bin/",
  };
  for (const auto& n : needles) {
    EXPECT_EQ(text.find(n), std::string::npos) << where << " holds " << n << ":\n" << text;
  }
}

void expect_clean(const e2e::Result& r, const fs::path& home) {
  expect_no_secrets("stdout", r.out);
  expect_no_secrets("stderr", r.err);
  const fs::path ledger = home / "fleet" / "config" / "disclosures.json";
  if (fs::exists(ledger)) expect_no_secrets("ledger", e2e::read_file(ledger));
  // Fields are joined with "|" so a failure message shows the whole offending row.
  for (const auto& row : stored_rows(home)) {
    expect_no_secrets("stored row", row.platform_id + "|" + row.from_id + "|" +
                                        row.display.value_or("") + "|" + row.body);
  }
}

long long now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string without_log(const std::string& err) {
  std::string out;
  std::size_t start = 0;
  while (start < err.size()) {
    auto end = err.find('\n', start);
    // A last line without a trailing "\n" still runs to the end of the string.
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string_view line(err.data() + start, end - start);
    // Only TRACE, DEBUG and INFO lines are dropped. WARN lines and plain program output stay, so
    // tests can match them exactly.
    if (!line.starts_with("[TRACE ") && !line.starts_with("[DEBUG ") &&
        !line.starts_with("[INFO ")) {
      out += line;
    }
    start = end;
  }
  return out;
}

}  // namespace outbound
