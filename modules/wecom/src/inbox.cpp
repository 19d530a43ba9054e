#include "verbs.hpp"

namespace wecom {

VerbResult inbox_verb(Args) {
  return std::unexpected(std::string("`inbox` is not built yet"));
}

}  // namespace wecom
