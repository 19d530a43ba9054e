// The AI-disclosure ledger. Everyone who talks to the fleet is told that an
// AI assistant takes part: before a send, `enforce` puts the disclosure in
// front of the message when the conversation has had no recorded contact for
// more than a day; after a successful send, `record` notes the time.
//
// The ledger is "disclosures.json" in a folder the caller passes: one object
// {"last": {key: seconds since the epoch, …}}, written two-space indented with
// keys in byte order. A missing, unreadable or malformed ledger counts as
// empty, so a damaged ledger only ever adds disclosures, never suppresses
// one. `record` replaces the file atomically (a temporary file beside it,
// fsynced, renamed), so a broken-off write never leaves half a ledger; the
// file keeps its permission bits, and a symbolic link to it stays a link.
// There is no locking: of two simultaneous records the later rename wins.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace comms_adapter::disclose {

inline constexpr std::string_view k_disclosure =
    "[This conversation includes an AI assistant operated by Drellis; messages may be written or "
    "drafted by AI.]";
inline constexpr std::string_view k_file_name = "disclosures.json";
// A conversation is disclosed again once this many seconds have passed.
inline constexpr std::uint64_t k_window_secs = 86400;

using Ledger = std::map<std::string, std::uint64_t>;

struct Enforced {
  std::string text;  // the message to send
  bool prepended = false;
};

// The ledger in a file's text; nothing when it is not UTF-8 JSON with an
// object "last" whose every value is a non-negative 64-bit integer.
[[nodiscard]] std::optional<Ledger> parse_ledger(std::string_view text);
// The file's text for `ledger` (no line feed after the closing brace).
[[nodiscard]] std::string render_ledger(const Ledger& ledger);

// Whether a conversation last disclosed at `last` (none: never) is due at
// `now` (none: the clock reads before the epoch): never disclosed, or more
// than k_window_secs ago. An entry in the future counts as just now.
[[nodiscard]] bool due(std::optional<std::uint64_t> last, std::optional<std::int64_t> now);

// `text`, with the disclosure and two line feeds in front when `key` is due.
// Reads the ledger in `dir`; never writes and never fails.
[[nodiscard]] Enforced enforce(const std::filesystem::path& dir, std::string_view key,
                               std::string_view text);

// Sets `key` to now (0 before the epoch) and rewrites the ledger in `dir`,
// creating the folder. Errors: "disclosure store dir: …", "disclosure store
// write: …" with the system's description.
[[nodiscard]] std::expected<void, std::string> record(const std::filesystem::path& dir,
                                                      std::string_view key);

}  // namespace comms_adapter::disclose
