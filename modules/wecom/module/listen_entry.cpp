// The listen module's one exported function: the callback endpoint, called by
// the executable's `listen` verb through dlopen.
#include <span>

#include "listen_module.hpp"
#include "verbs.hpp"

extern "C" __attribute__((visibility("default"))) int tolva_wecom_listen(const std::string* args,
                                                                         std::size_t count,
                                                                         std::string* error) {
  const auto result = wecom::serve_callbacks(std::span<const std::string>(args, count));
  if (!result) {
    *error = result.error();
    return -1;
  }
  return *result;
}
