#include "verbs.hpp"

namespace wecom {

VerbResult status_verb(Args) {
  return std::unexpected(std::string("`status` is not built yet"));
}

}  // namespace wecom
