// Cutting a long reply into parts that WeCom delivers whole. WeCom keeps at
// most 2048 bytes of a text message and silently drops the rest, so a longer
// message goes out as consecutive parts, each cut where a reader would cut:
// at the last line break that fits, else at the last whitespace, else at the
// last character boundary (never inside a UTF-8 sequence, and not between a
// character and its combining marks or inside a ZWJ sequence where another
// boundary fits). Parts are neither trimmed nor numbered: concatenated, they
// are the message byte for byte.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace wecom {

// The parts of `message`, each at most `limit` bytes (limit >= 4): the whole
// message as one part when it fits (an empty message is one empty part).
// A break is not taken where the part before it would hold only whitespace.
[[nodiscard]] std::vector<std::string_view> split_message(std::string_view message,
                                                          std::size_t limit);

}  // namespace wecom
