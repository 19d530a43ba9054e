// The verb table. The first argument is the verb, matched exactly; nothing
// before it is read, so "--json status" is an unknown action. Each verb gets
// the arguments after its name and reads its own switches and flags.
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

// `send` needs a UserID and a text before anything else is looked at.
VerbResult send_row(Args rest) {
  if (positionals(rest).size() < 2) {
    return std::unexpected(std::string("usage: wecom send <userid> \"<text>\""));
  }
  return send_verb(rest);
}

constexpr VerbRow k_verbs[] = {
    {"status", status_verb}, {"send", send_row},    {"listen", listen_verb},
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
