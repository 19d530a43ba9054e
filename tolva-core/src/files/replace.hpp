// Replacing a file that must never be seen half-written (the allowlist, the
// disclosure ledger): the new bytes go to a temporary file beside the old
// one, reach the disk, and are renamed over it, so a reader sees either the
// whole old file or the whole new one.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tolva_core::files {

// Replaces the file at `target` with `content` atomically: a new file
// ".{name}.{pid}-{random}.tmp" in the same folder (created exclusively),
// written whole, fsynced and renamed over the target, then the folder is
// fsynced (best effort). An existing file's permission bits are kept. When
// `target` is a symbolic link that resolves, the file it finally points to
// is replaced and the link stays. Parent folders are not created. On any
// failure the temporary file is removed, the old file is untouched, and the
// error is the OS error of the step that failed.
[[nodiscard]] std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                                std::string_view content);

// Creates the missing folders above `path`. Nothing to do (an empty error)
// when they exist or `path` has no parent part; otherwise the OS error.
[[nodiscard]] std::error_code create_parent_directories(const std::filesystem::path& path);

}  // namespace tolva_core::files
