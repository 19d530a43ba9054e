// The contract between the executable and the listen module: the file name
// the executable looks for beside itself, and the one symbol it calls.
#pragma once

#include <cstddef>
#include <string>

namespace wecom {

inline constexpr const char* k_listen_module_file = "tolva-wecom-listen.so";
inline constexpr const char* k_listen_entry_symbol = "tolva_wecom_listen";

// Runs `listen` with `count` arguments. Returns the exit status, or -1 with
// the error message in `*error`. Both sides are built from this tree with the
// same compiler and standard library.
using ListenEntry = int (*)(const std::string* args, std::size_t count, std::string* error);

}  // namespace wecom
