// The allowlist file, config/wecom-allow.json under the fleet home: the
// strict reader the inbox drain uses, the lenient reader everything else
// uses, and the writer behind `allow`.
//
// A missing or unreadable file is an empty allowlist (nobody admitted); a
// file that does not parse is an error for the strict reader and a warning
// plus an empty allowlist for the lenient one. The writer replaces the file
// atomically (temporary file beside it, fsync, rename), so a failed write
// never leaves a truncated list behind.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "config/senders.hpp"

namespace wecom {

using tolva_core::config::senders::Allowlist;

// The allowlist under the fleet home. Errors: the fleet-home error
// unchanged, or "{path} is unreadable ({parse error})". A file that is
// missing, unreadable or not UTF-8 gives an empty allowlist.
[[nodiscard]] std::expected<Allowlist, std::string> allowlist_checked();

// allowlist_checked for an explicit file.
[[nodiscard]] std::expected<Allowlist, std::string> allowlist_checked_at(
    const std::filesystem::path& path);

// Never fails: on any error of allowlist_checked, logs "{error} — refusing
// everybody" as a warning and returns an empty allowlist.
[[nodiscard]] Allowlist allowlist();

// For a writer that is about to replace the file and must not lose what is
// in it: a missing file is an empty allowlist, but a file that is there and
// cannot be read ("reading {path}: …"), is not UTF-8 or does not parse
// ("{path} is unreadable (…)") is an error.
[[nodiscard]] std::expected<Allowlist, std::string> allowlist_for_rewrite(
    const std::filesystem::path& path);

// Writes to_json() plus a newline to `path`, creating missing parent
// directories. The file is replaced atomically and keeps the permission
// bits of the file it replaces; a symbolic link is followed, not replaced.
// Errors: "creating {dir}: …", "writing {path}: …".
[[nodiscard]] std::expected<void, std::string> write_allowlist(const std::filesystem::path& path,
                                                               const Allowlist& allowlist);

}  // namespace wecom
