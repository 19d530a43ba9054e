// The sending half of WeCom's callback scheme: what WeCom itself does before
// it calls us. The program never sends encrypted callbacks; this serves the
// test tool that plays WeCom (tools/wecom-sim), the tests and the fuzz seeds.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "wecom/crypto.hpp"

namespace comms_adapter::wecom {

using Random16 = std::array<unsigned char, 16>;

// 16 bytes from the system's random source, or a `no_randomness` error.
[[nodiscard]] std::expected<Random16, CryptoError> random16();

// Frames `message` for `receive_id` behind `random`, pads to 32-byte
// blocks, encrypts and returns the Base64 payload.
[[nodiscard]] std::string seal(const CallbackCrypto::Key& key, const Random16& random,
                               std::string_view message, std::string_view receive_id);

// AES-256-CBC of `plain` (a whole number of 16-byte blocks, no padding
// added) with the scheme's key and IV, Base64-encoded. Lets tests build
// payloads whose framing or padding is deliberately wrong. Error: `plain`
// is not whole blocks.
[[nodiscard]] std::expected<std::string, std::string> encrypt_blocks(const CallbackCrypto::Key& key,
                                                                     std::string_view plain);

}  // namespace comms_adapter::wecom
