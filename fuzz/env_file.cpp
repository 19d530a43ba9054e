// The secrets env file and the secrets config, from arbitrary bytes. Every
// pair must have a well-formed name and a value without a line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/secrets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : tolva_core::config::secrets::parse_env_file(text)) {
    if (name.empty() ||
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789_") != std::string::npos) {
      std::abort();
    }
    if (value.find('\n') != std::string::npos) std::abort();
  }
  (void)tolva_core::config::secrets::parse(text);
  return 0;
}
