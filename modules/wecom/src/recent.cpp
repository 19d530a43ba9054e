#include "verbs.hpp"

namespace wecom {

VerbResult recent_verb(Args) {
  return std::unexpected(std::string("`recent` is not built yet"));
}

}  // namespace wecom
