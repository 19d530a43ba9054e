#include "verbs.hpp"

namespace wecom {

VerbResult send_verb(Args) {
  return std::unexpected(std::string("`send` is not built yet"));
}

}  // namespace wecom
