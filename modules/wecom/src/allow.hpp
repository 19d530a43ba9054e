// `allow`: list, add or re-tier, and remove allowlist entries by corp
// UserID. Display names are refused: only the admin-assigned UserID names
// a person, because a display name is a string anyone can wear.
#pragma once

#include <string_view>

namespace wecom {

// 1 to 64 bytes, each a visible ASCII character ("!" to "~") other than ":".
[[nodiscard]] bool valid_userid(std::string_view text);

}  // namespace wecom
