// query_params and form_decode over arbitrary bytes. Checks: every decoded
// key and value is valid UTF-8, and a component without "%" or "+" that is
// valid UTF-8 decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "decode.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& [k, v] : wecom::query_params(in)) {
    if (!tolva_core::text::is_valid_utf8(k) || !tolva_core::text::is_valid_utf8(v)) std::abort();
  }
  const std::string decoded = wecom::form_decode(in);
  if (!tolva_core::text::is_valid_utf8(decoded)) std::abort();
  if (in.find_first_of("%+") == std::string_view::npos && tolva_core::text::is_valid_utf8(in) &&
      decoded != in) {
    std::abort();
  }
  return 0;
}
