#include "verbs.hpp"

namespace wecom {

VerbResult allow_verb(Args) {
  return std::unexpected(std::string("`allow` is not built yet"));
}

}  // namespace wecom
