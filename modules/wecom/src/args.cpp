#include "args.hpp"

#include <algorithm>

namespace wecom {

std::vector<std::string> positionals(Args args) {
  std::vector<std::string> out;
  bool ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (ended) {
      out.push_back(a);
    } else if (a == "--") {
      ended = true;
    } else if (a.size() >= 3 && a.starts_with("--")) {
      if (a == "--bind" || a == "--role" || a == "--name") ++i;
    } else {
      out.push_back(a);
    }
  }
  return out;
}

std::optional<std::string> flag_value(Args args, std::string_view flag) {
  const auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  const std::string& next = *(it + 1);
  if (next.size() >= 2 && next.starts_with("--")) return std::nullopt;
  return next;
}

bool has_switch(Args args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

}  // namespace wecom
