// The strict Base64 decoder over arbitrary bytes. Checks: whatever decodes
// strictly re-encodes to exactly the input (one spelling per byte string),
// and any bytes survive an encode/decode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wecom/base64.hpp"

using namespace comms_adapter::wecom;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (const auto strict = base64_decode(in, TrailingBits::must_be_zero)) {
    if (base64_encode(*strict) != in) std::abort();
    const auto lax = base64_decode(in, TrailingBits::any);
    if (!lax || *lax != *strict) std::abort();
  }
  const auto back = base64_decode(base64_encode(in), TrailingBits::must_be_zero);
  if (!back || *back != in) std::abort();
  return 0;
}
