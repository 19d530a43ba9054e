// The argument helpers every verb shares. Flags are whole arguments equal
// to their name: no "--flag=value" form, no bundling.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wecom {

using Args = std::span<const std::string>;

// The non-option arguments in order: "--" ends options; any other argument
// of three or more characters starting with "--" is dropped, and so is the
// value after --bind, --role and --name. Single-dash and empty arguments
// are positional.
[[nodiscard]] std::vector<std::string> positionals(Args args);

// The argument after the first occurrence of `flag`; absent when the flag is
// missing, last, or followed by an argument of 2+ characters starting "--".
[[nodiscard]] std::optional<std::string> flag_value(Args args, std::string_view flag);

// True when some argument equals `name` exactly.
[[nodiscard]] bool has_switch(Args args, std::string_view name);

}  // namespace wecom
