// xml_field over arbitrary bytes. Input: "<tag>\0<document>", or a document
// alone (then the tag is Encrypt). Checks: no crash, and a result is never
// longer than the document (every reference and folded line end is at least
// as long as what it becomes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view tag = "Encrypt";
  if (const std::size_t nul = in.find('\0'); nul != std::string_view::npos && nul < 64) {
    tag = in.substr(0, nul);
    in.remove_prefix(nul + 1);
  }
  const auto r = wecom::xml_field(in, tag);
  if (r && r->size() > in.size()) std::abort();
  return 0;
}
