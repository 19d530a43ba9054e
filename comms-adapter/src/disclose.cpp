/*
 * Keeps per-conversation disclosure times in a JSON ledger on disk. `enforce` loads it and asks
 * `due` whether the disclosure goes in front of the message; `record` loads it again, stamps the
 * key with the current time and writes the whole ledger back. Every call rereads the file and
 * nothing is cached between calls, so a `record` sees entries written since the matching
 * `enforce`.
 */
#include "disclose.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "files/replace.hpp"
#include "text/text.hpp"

namespace comms_adapter::disclose {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Wall-clock seconds; a reading before the epoch becomes none, which `due` and `record` each
// handle in their own way.
std::optional<std::int64_t> clock_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) return std::nullopt;
  return static_cast<std::int64_t>(s);
}

// The ledger in `dir`, empty when it cannot be read or parsed.
Ledger load(const fs::path& dir) {
  // A missing file fails here and yields an empty ledger, so every conversation starts out due.
  std::ifstream f(dir / k_file_name, std::ios::binary);
  if (!f) return {};
  std::ostringstream s;
  s << f.rdbuf();
  // Only a read error counts here; an empty or truncated file goes on to the parser and fails
  // there.
  if (f.bad()) return {};
  return parse_ledger(s.str()).value_or(Ledger{});
}

}  // namespace

std::optional<Ledger> parse_ledger(std::string_view text) {
  if (!tolva_core::text::is_valid_utf8(text)) return std::nullopt;
  // The no-throw parse: bad JSON comes back as a discarded value instead of an exception.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto last = doc.find("last");
  if (last == doc.end() || !last->is_object()) return std::nullopt;
  Ledger ledger;
  // One bad value rejects the whole ledger rather than that entry alone, so `load` then treats
  // every conversation as due.
  for (const auto& [key, value] : last->items()) {
    // nlohmann reads every non-negative integer as unsigned; a negative one
    // or one with a fraction or exponent is not a time.
    if (!value.is_number_unsigned()) return std::nullopt;
    ledger[key] = value.get<std::uint64_t>();
  }
  return ledger;
}

std::string render_ledger(const Ledger& ledger) {
  json last = json::object();
  // std::map iterates in byte order and ordered_json keeps insertion order, which is what writes
  // the keys in byte order.
  for (const auto& [key, secs] : ledger) last[key] = secs;
  json doc;
  doc["last"] = std::move(last);
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

bool due(std::optional<std::uint64_t> last, std::optional<std::int64_t> now) {
  if (!last) return true;
  // With an entry present but no usable clock, the conversation is not disclosed again.
  if (!now) return false;
  // Example: last 1000 and now 87401 give elapsed 86401, which is due; now 87400 gives exactly
  // 86400, which is not.
  const auto n = static_cast<std::uint64_t>(*now);
  const std::uint64_t elapsed = n > *last ? n - *last : 0;
  return elapsed > k_window_secs;
}

Enforced enforce(const fs::path& dir, std::string_view key, std::string_view text) {
  const Ledger ledger = load(dir);
  const auto it = ledger.find(std::string(key));
  const std::optional<std::uint64_t> last =
      it == ledger.end() ? std::nullopt : std::optional(it->second);
  if (!due(last, clock_secs())) return {std::string(text), false};
  return {fmt::format("{}\n\n{}", k_disclosure, text), true};
}

std::expected<void, std::string> record(const fs::path& dir, std::string_view key) {
  Ledger ledger = load(dir);
  // Before the epoch the key is stamped 0, so any later `enforce` with a clock past the epoch's
  // first day finds it due.
  ledger[std::string(key)] = static_cast<std::uint64_t>(clock_secs().value_or(0));
  const fs::path file = dir / k_file_name;
  // The folder is created before the write, so a first `record` into a new folder can succeed.
  if (const auto ec = tolva_core::files::create_parent_directories(file)) {
    return std::unexpected("disclosure store dir: " + ec.message());
  }
  if (auto r = tolva_core::files::replace_file(file, render_ledger(ledger)); !r) {
    return std::unexpected("disclosure store write: " + r.error().message());
  }
  return {};
}

}  // namespace comms_adapter::disclose
