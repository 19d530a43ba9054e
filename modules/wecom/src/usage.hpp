// The fixed help and description texts.
#pragma once

#include <string_view>

namespace wecom {

// The 41-line command table, without a final newline.
extern const std::string_view k_usage;
extern const std::string_view k_description;

}  // namespace wecom
