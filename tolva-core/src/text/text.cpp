/*
 * Decodes and checks UTF-8 by hand, with no shared state, so the functions can be called in any
 * order. sequence_length is the one validity test: it accepts only shortest-form sequences up to
 * U+10FFFF and no surrogates. next_code_point, is_valid_utf8, utf8_lossy and trim all step through
 * text with it, and debug_quote decodes through next_code_point. utf8_lossy swaps each ill-formed
 * run measured by invalid_prefix_length for one U+FFFD, while next_code_point skips a single byte,
 * so the two can split bad input differently. char_count only counts bytes that are not
 * continuation bytes.
 */
#include "text/text.hpp"

#include <fmt/format.h>

namespace tolva_core::text {
namespace {

constexpr char32_t k_replacement = 0xFFFD;

// Length of the well-formed sequence at s[i], or 0 when it is not one.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  // Reads byte k of the sequence as unsigned and does no bounds check, so every read past b(0) is
  // guarded by left or by cont.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The caller must pass i < s.size(); s[i] is read unconditionally just below.
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are never valid leads because they could only spell values below 0x80. Example: C3
  // A9 gives 2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 2) return 0;
    const unsigned char c1 = b(1);
    // E0 needs a second byte of at least A0, or the value falls below 0x800 (overlong). ED with a
    // second byte above 9F would reach D800–DFFF.
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 2) return 0;
    const unsigned char c1 = b(1);
    // F0 below 90 would be overlong, and F4 above 8F would pass U+10FFFF. Lead bytes F5–FF fall
    // through to 0.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Length of the maximal prefix of an ill-formed sequence at s[i] (at least 1):
// the bytes that one U+FFFD replaces, as the Unicode standard recommends.
std::size_t invalid_prefix_length(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  // lo and hi bound the next byte. Only the first continuation byte gets the narrowed range, and
  // after that they reset to 80..BF. Example: E0 80 stops at once because 80 < A0, so len is 1 and
  // 80 gets its own U+FFFD.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need && i + len < s.size(); ++k) {
    const unsigned char b = static_cast<unsigned char>(s[i + len]);
    if (b < lo || b > hi) break;
    ++len;
    lo = 0x80;
    hi = 0xBF;
  }
  return len;
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const std::size_t n = sequence_length(s, i);
  // Only one byte is consumed. Example: E2 82 41 gives U+FFFD, U+FFFD, 'A', where utf8_lossy gives
  // a single U+FFFD for E2 82.
  if (n == 0) {
    ++i;
    return k_replacement;
  }
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  char32_t c = 0;
  switch (n) {
    case 1: c = b(0); break;
    // The masks drop the marker bits. Example: C3 A9 → (0x03 << 6) | 0x29 = 0xE9.
    case 2: c = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu); break;
    case 3: c = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu); break;
    default:
      c = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  }
  i += n;
  return c;
}

// The width is chosen by value alone. Example: 0xFFFD is below 0x10000, so it becomes EF BF BD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  // This is a lower bound only: each replaced run adds three bytes. Valid sequences are copied
  // byte for byte rather than re-encoded.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_length(s, i);
    if (n == 0) {
      append_utf8(out, k_replacement);
      i += invalid_prefix_length(s, i);
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Covers U+2000 through U+200A.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    const std::size_t n = sequence_length(s, i);
    if (n == 0 || !is_unicode_whitespace(next_code_point(s, i))) break;
    begin = i;
  }
  std::size_t end = s.size();
  // Example: "a" followed by C2 A0 (U+00A0). With end=3, start steps back over A0 to 1. The
  // sequence there has length 2 = end - start and is whitespace, so end becomes 1 and the result
  // is "a".
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) {
      --start;
    }
    std::size_t i = start;
    // When the bytes found do not form exactly one sequence ending at end, the tail is invalid and
    // is kept.
    if (sequence_length(s, i) != end - start) break;
    if (!is_unicode_whitespace(next_code_point(s, i))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(s, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else if (c == k_replacement && i - start == 1 && static_cast<unsigned char>(s[start]) >= 0x80) {
      // An invalid byte: show it rather than inventing a character.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
    } else {
      // Copies the original bytes, so a real U+FFFD in the input (three bytes, i - start == 3)
      // passes through unchanged.
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Example: C3 A9 counts 1, and a lone 80 counts 0.
  for (const char ch : s) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace tolva_core::text
