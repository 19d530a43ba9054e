/*
 * Decodes form-encoded query strings into ordered key and value pairs. query_params cuts the text
 * at each "&" and the first "=", passes each half through form_decode, which turns "+" and valid
 * percent escapes into bytes and then reads them as UTF-8, and query_value returns the first
 * match.
 */
#include "decode.hpp"

#include <cstdint>

#include "text/text.hpp"

namespace wecom {
namespace {

namespace text = tolva_core::text;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_decode(std::string_view component) {
  std::string bytes;
  bytes.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < component.size() && hex_value(component[i + 1]) >= 0 &&
               hex_value(component[i + 2]) >= 0) {
      // A valid escape takes three characters. For "%4a" the digits give 4*16+10 = 74, the byte
      // 'J', and i then skips both digits.
      bytes += static_cast<char>(hex_value(component[i + 1]) * 16 + hex_value(component[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Escapes become raw bytes first, so a multi-byte character spelled as several escapes is put
  // back together before the UTF-8 check.
  return text::utf8_lossy(bytes);
}

QueryPairs query_params(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // A piece with no "&" after it is the last one, and the emptied query ends the loop. So
    // "a=1&&b" gives (a,1) and (b,"").
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), std::string());
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

std::string query_value(const QueryPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace wecom
