#include "verbs.hpp"

namespace wecom {

VerbResult listen_verb(Args) {
  return std::unexpected(std::string("`listen` is not built yet"));
}

}  // namespace wecom
