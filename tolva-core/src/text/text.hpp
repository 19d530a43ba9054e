// Small text helpers shared by every part: UTF-8 checks, Unicode-aware
// trimming, and the debug quoting used in error messages that show
// outside input (a role, a UserID, a receive id) without letting it
// break the line it is printed on.
#pragma once

#include <string>
#include <string_view>

namespace tolva_core::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view s);

// Decodes `s` as UTF-8, replacing each invalid sequence with U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view s);

// True for the code points Unicode calls White_Space.
[[nodiscard]] bool is_unicode_whitespace(char32_t c);

// `s` with the ASCII letters A–Z lowered; every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view s);

// Removes Unicode whitespace from both ends. Invalid UTF-8 at an end is kept.
[[nodiscard]] std::string_view trim(std::string_view s);

// `s` in double quotes with backslash escapes: \" \\ \t \r \n \0, and
// \u{..} (lower-case hex) for every other control character (C0, DEL, C1).
// Everything else, non-ASCII included, is copied as it stands.
[[nodiscard]] std::string debug_quote(std::string_view s);

// Number of Unicode scalar values in valid UTF-8 `s` (bytes that are not a
// lead byte are not counted, so invalid input still gives a bounded answer).
[[nodiscard]] std::size_t char_count(std::string_view s);

// Decodes one code point at `s[i]`, advancing `i`. Returns U+FFFD and
// advances by one byte on an invalid sequence.
[[nodiscard]] char32_t next_code_point(std::string_view s, std::size_t& i);

// Appends `c` encoded as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace tolva_core::text
