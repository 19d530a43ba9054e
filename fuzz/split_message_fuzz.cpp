// Cutting long replies, from arbitrary bytes (the first byte picks the
// limit): the parts rebuild the message, each fits, none is empty, and
// valid UTF-8 is never cut inside a character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "split.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = 4 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool valid = tolva_core::text::is_valid_utf8(text);
  const auto parts = wecom::split_message(text, limit);
  std::string joined;
  for (const auto part : parts) {
    if (part.size() > limit) std::abort();
    if (parts.size() > 1 && part.empty()) std::abort();
    if (valid && !tolva_core::text::is_valid_utf8(part)) std::abort();
    joined += part;
  }
  if (joined != text) std::abort();
  return 0;
}
