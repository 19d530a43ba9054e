#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "usage.hpp"
#include "verbs.hpp"

namespace wecom {
namespace {

struct VerbRow {
  std::string_view name;
  VerbResult (*handler)(Args);
};

constexpr VerbRow k_verbs[] = {
    {"status", status_verb}, {"send", send_verb},   {"listen", listen_verb},
    {"recent", recent_verb}, {"inbox", inbox_verb}, {"allow", allow_verb},
};

}  // namespace

VerbResult run(Args args) {
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    fmt::print("{}\n", k_usage);
    return 0;
  }
  if (args[0] == "--describe") {
    fmt::print("{}\n", k_description);
    return 0;
  }
  for (const auto& row : k_verbs) {
    if (args[0] == row.name) return row.handler(args.subspan(1));
  }
  return std::unexpected(fmt::format(
      "unknown action '{}'. Expected: status, send, listen, recent, inbox, allow.", args[0]));
}

}  // namespace wecom
