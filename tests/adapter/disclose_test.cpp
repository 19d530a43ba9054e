// The AI-disclosure ledger: when a conversation is due, the file format,
// and how a damaged or missing ledger behaves.
#include "disclose.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "e2e.hpp"

namespace disclose = comms_adapter::disclose;
namespace fs = std::filesystem;

namespace {

// What enforce prepends: the disclosure text followed by a blank line.
const std::string k_prefix = std::string(disclose::k_disclosure) + "\n\n";

// Wall-clock seconds since the epoch, the unit the ledger stores.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TEST(Disclose, DueAfterMoreThanOneDay) {
  struct Case {
    std::optional<std::uint64_t> last;
    std::optional<std::int64_t> now;
    bool due;
  } const cases[] = {
      {std::nullopt, 1'700'000'000, true},
      {std::nullopt, std::nullopt, true},
      {1'700'000'000, 1'700'000'000 + 86400, false},
      {1'700'000'000, 1'700'000'000 + 86401, true},
      {1'700'000'000, 1'700'000'000 + 1, false},
      {1'700'000'000, 1'600'000'000, false},  // in the future: the clock was set back
      {1'700'000'000, std::nullopt, false},   // the clock reads before the epoch
      {0, 86401, true},
  };
  // With no entry, a conversation is always due. With an entry, it is due only when now is
  // strictly more than 86400 seconds later. For example, last + 86400 is not due and last + 86401
  // is. A future entry or an unreadable clock (now is nullopt) means not due.
  for (const auto& c : cases) {
    EXPECT_EQ(disclose::due(c.last, c.now), c.due)
        << c.last.value_or(0) << " at " << c.now.value_or(-1);
  }
}

TEST(Disclose, FileFormatIsFiveLinesForOneEntry) {
  // Output has two-space indents and no trailing newline. Keys are sorted bytewise, so "B" (0x42)
  // comes before "b" (0x62), and the two-byte é comes after both.
  EXPECT_EQ(disclose::render_ledger({{"wecom:member01", 1700000000}}),
            "{\n  \"last\": {\n    \"wecom:member01\": 1700000000\n  }\n}");
  EXPECT_EQ(
      disclose::render_ledger({{"wecom:b", 2}, {"wecom:B", 1}, {"wecom:\xc3\xa9", 3}}),
      "{\n  \"last\": {\n    \"wecom:B\": 1,\n    \"wecom:b\": 2,\n    \"wecom:\xc3\xa9\": 3\n"
      "  }\n}");
  const auto back = disclose::parse_ledger(disclose::render_ledger({{"k", 5}}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("k"), 5u);
}

TEST(Disclose, UnreadableLedgers) {
  const std::string cases[] = {
      "garbage",
      "",
      "{}",
      R"({"last":[]})",
      R"({"last":{"a":1,"b":-1}})",
      R"({"last":{"a":1.5}})",
      R"({"last":{"a":"1"}})",
      R"({"last":{"a":18446744073709551616}})",
      "{\"last\":{\"\xff\":1}}",
      R"({"last":{"a":1})",
  };
  // The whole ledger is refused if "last" is missing or not an object, if any value is not an
  // unsigned 64-bit integer, if a key is not UTF-8, or if the JSON is cut short.
  for (const auto& c : cases) EXPECT_FALSE(disclose::parse_ledger(c)) << c;
  // Unknown top-level fields are ignored, and the full uint64 range is accepted.
  const auto ok = disclose::parse_ledger(R"({"other":true,"last":{"a":18446744073709551615}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("a"), 18446744073709551615u);
}

TEST(Disclose, EveryPrefixOfALedgerIsHandled) {
  const std::string text = disclose::render_ledger({{"wecom:a", 1}, {"wecom:b", 2}});
  // Every strict prefix, the empty one included, must be refused and never read as a partial
  // ledger.
  for (std::size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(disclose::parse_ledger(text.substr(0, n))) << n;
  }
}

TEST(Disclose, NoLedgerPrependsAndRecordCreatesTheFolder) {
  e2e::TempDir home;
  const fs::path dir = home.path() / "fleet" / "config";
  const auto first = disclose::enforce(dir, "wecom:member01", "hi");
  EXPECT_TRUE(first.prepended);
  EXPECT_EQ(first.text, k_prefix + "hi");
  EXPECT_FALSE(fs::exists(dir));  // enforce never writes

  ASSERT_TRUE(disclose::record(dir, "wecom:member01"));
  const auto second = disclose::enforce(dir, "wecom:member01", "hi");
  EXPECT_FALSE(second.prepended);
  EXPECT_EQ(second.text, "hi");
  // Entries are kept per conversation, and an empty message to a new key still gets the
  // disclosure.
  EXPECT_TRUE(disclose::enforce(dir, "wecom:member02", "").prepended);
  // Only the ledger is left in the folder: no temporary file survives.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(Disclose, AgeOfTheEntryDecides) {
  e2e::TempDir home;
  const auto n = static_cast<std::uint64_t>(now());
  // With n as now, the entries are 86000 s old (not due), 86406 s old (due) and an hour ahead
  // (handled like a clock set back: not due).
  const disclose::Ledger ledger{
      {"wecom:recent", n - 86000}, {"wecom:old", n - 86401 - 5}, {"wecom:future", n + 3600}};
  e2e::write_file(home.path() / "disclosures.json", disclose::render_ledger(ledger));
  EXPECT_FALSE(disclose::enforce(home.path(), "wecom:recent", "x").prepended);
  EXPECT_TRUE(disclose::enforce(home.path(), "wecom:old", "x").prepended);
  EXPECT_FALSE(disclose::enforce(home.path(), "wecom:future", "x").prepended);
}

TEST(Disclose, GarbageLedgerDisclosesAndIsReplaced) {
  e2e::TempDir home;
  const fs::path file = home.path() / "disclosures.json";
  e2e::write_file(file, "garbage");
  // An unreadable ledger counts as empty, so every conversation is due. record then writes a fresh
  // ledger rather than failing on the old text.
  EXPECT_TRUE(disclose::enforce(home.path(), "wecom:a", "x").prepended);
  ASSERT_TRUE(disclose::record(home.path(), "wecom:a"));
  const auto ledger = disclose::parse_ledger(e2e::read_file(file));
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->size(), 1u);
  // The stored time must be within five seconds of now.
  EXPECT_NEAR(static_cast<double>(ledger->at("wecom:a")), static_cast<double>(now()), 5);
}

TEST(Disclose, NegativeEntryMakesTheWholeLedgerEmpty) {
  e2e::TempDir home;
  const auto n = now();
  e2e::write_file(home.path() / "disclosures.json",
                  R"({"last":{"wecom:a":)" + std::to_string(n) + R"(,"wecom:b":-1}})");
  // One negative value makes the whole parse fail, so the still-recent entry for wecom:a is lost.
  // enforce discloses again, and record rewrites the file without that entry.
  EXPECT_TRUE(disclose::enforce(home.path(), "wecom:a", "x").prepended);
  ASSERT_TRUE(disclose::record(home.path(), "wecom:b"));
  const auto ledger = disclose::parse_ledger(e2e::read_file(home.path() / "disclosures.json"));
  ASSERT_TRUE(ledger);
  EXPECT_FALSE(ledger->contains("wecom:a"));
}

TEST(Disclose, RecordErrorsNameTheStep) {
  e2e::TempDir home;
  e2e::write_file(home.path() / "plain-file", "x");
  const auto dir_fail = disclose::record(home.path() / "plain-file" / "config", "wecom:a");
  ASSERT_FALSE(dir_fail);
  // Each error names the failing step, then gives the OS message; here directory creation fails
  // because a regular file stands in the path.
  EXPECT_EQ(dir_fail.error(), "disclosure store dir: Not a directory");

  // A directory where the ledger should be: the rename over it fails.
  fs::create_directories(home.path() / "d" / "disclosures.json");
  const auto write_fail = disclose::record(home.path() / "d", "wecom:a");
  ASSERT_FALSE(write_fail);
  EXPECT_EQ(write_fail.error(), "disclosure store write: Is a directory");
  // The failed write leaves only the directory in place; no temporary file remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path() / "d"), fs::directory_iterator()), 1);
}
