/*
 * Standard-alphabet base64 with padding. Decoding checks the length and padding shape, maps each
 * character through a lookup table built at compile time, and accumulates six bits per character,
 * emitting a byte whenever eight are pending. Encoding packs three bytes into 24 bits and emits
 * four characters, padding the final group.
 */
#include "wecom/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "text/text.hpp"

namespace comms_adapter::wecom {
namespace {

constexpr std::string_view k_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1, '=' included; the decoder tells it apart by value.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < k_alphabet.size(); ++i) {
    t[static_cast<unsigned char>(k_alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr auto k_table = make_table();

// Printable ASCII is quoted; any other byte is shown in hex, so error text never carries a raw
// control or non-ASCII byte.
std::string describe_byte(unsigned char c) {
  if (c >= 0x20 && c < 0x7F)
    return tolva_core::text::debug_quote(std::string(1, static_cast<char>(c)));
  return fmt::format("byte 0x{:02X}", c);
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text,
                                                      TrailingBits trailing) {
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("length {} is not a multiple of 4", text.size()));
  }
  // Padding may only close the final quantum: "xx==" or "xxx=".
  std::size_t pad = 0;
  // Only the last one or two characters count as padding; an earlier '=' stays a data character
  // and fails below as misplaced. The length check guarantees four or more characters, so size()-2
  // is in range.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - pad;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::int8_t v = k_table[c];
    if (v < 0) {
      if (c == '=')
        return std::unexpected(fmt::format("padding \"=\" at offset {} is not at the end", i));
      return std::unexpected(fmt::format("invalid character {} at offset {}", describe_byte(c), i));
    }
    // acc is unsigned, so bits shifted past the top are discarded; only the low `bits` bits are
    // still pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Example "TWE=": 'T', 'W', 'E' give 18 bits, "M" and "a" come out and 2 bits stay pending.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // bits is now 0 (no padding), 4 ("xx==") or 2 ("xxx=").
  if (trailing == TrailingBits::must_be_zero && (acc & ((1u << bits) - 1)) != 0) {
    // With must_be_zero, "TWF=" fails at offset 2: 'F' is 5, leaving a 1 in the two unused bits.
    // With no padding the mask is 0, so nothing fails here.
    return std::unexpected(
        fmt::format("non-zero trailing bits in the character at offset {}", data_chars - 1));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  // Example "Man" packs to 0x4D616E and emits "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += k_alphabet[(n >> 18) & 63];
    out += k_alphabet[(n >> 12) & 63];
    out += k_alphabet[(n >> 6) & 63];
    out += k_alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and "==", two give three and "="; the unused low bits
  // are zero, so the output passes must_be_zero.
  if (rest == 1) {
    const std::uint32_t n = at(i) << 16;
    out += k_alphabet[(n >> 18) & 63];
    out += k_alphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += k_alphabet[(n >> 18) & 63];
    out += k_alphabet[(n >> 12) & 63];
    out += k_alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace comms_adapter::wecom
