// Strict RFC 4648 Base64 (standard alphabet, canonical "=" padding) for the
// WeCom callback scheme. libcrypto's decoder skips whitespace and tolerates
// non-canonical input, which would let two different texts carry the same
// payload; this one accepts exactly one spelling of every byte string.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace comms_adapter::wecom {

// Whether the unused low bits of the last data character must be zero.
// WeCom's EncodingAESKey is 43 characters chosen freely from the alphabet,
// so its last character may carry stray bits; payloads must be canonical.
enum class TrailingBits { must_be_zero, any };

// Decodes `text` (bytes, not trimmed). The error describes the first fault:
// its kind and its byte offset. The empty text decodes to no bytes.
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text,
                                                                    TrailingBits trailing);

// Canonical encoding of `bytes`, with padding.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

}  // namespace comms_adapter::wecom
