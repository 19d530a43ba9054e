// CallbackCrypto::decrypt with a fixed key. The first byte chooses how the
// rest is used: as the Base64 payload text itself, or as raw ciphertext that
// is Base64-encoded first (reaching the AES, padding and framing checks).
// Checks: no crash, and a decrypted message is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/text.hpp"
#include "wecom/base64.hpp"
#include "wecom/crypto.hpp"

using namespace comms_adapter::wecom;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CallbackCrypto for_corp = *CallbackCrypto::create(
      "token", "jWmYm7qr5nMoAUwZRjGtBxmz3KA1tkAj3ykkR6q2B2C", "wx5823bf96d3bd56c7");
  static const CallbackCrypto any_corp =
      *CallbackCrypto::create("token", "jWmYm7qr5nMoAUwZRjGtBxmz3KA1tkAj3ykkR6q2B2C", "");
  if (size == 0) return 0;
  const CallbackCrypto& crypto = (data[0] & 2) ? any_corp : for_corp;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto r = (data[0] & 1) ? crypto.decrypt(base64_encode(rest)) : crypto.decrypt(rest);
  if (r && !tolva_core::text::is_valid_utf8(*r)) std::abort();
  return 0;
}
