#include "split.hpp"

#include "text/text.hpp"

namespace wecom {
namespace {

namespace text = tolva_core::text;

constexpr char32_t k_zwj = 0x200D;

// Code points that belong to the character before them: combining marks,
// variation selectors, joiners, emoji modifiers and tags. The common blocks
// only; a rare mark outside them may be cut from its base.
bool extends_previous(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0x3099 && c <= 0x309A) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0x1F3FB && c <= 0x1F3FF) ||
         (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Where the first part of `rest` (longer than `limit`) ends.
std::size_t cut_point(std::string_view rest, std::size_t limit) {
  std::size_t after_newline = 0, after_space = 0, good = 0, any = 0;
  bool content = false;  // rest[0, i) holds something other than whitespace
  char32_t prev = 0;
  for (std::size_t i = 0; i <= limit && i < rest.size();) {
    std::size_t next = i;
    const char32_t c = text::next_code_point(rest, next);
    if (i > 0) {
      any = i;
      const bool whole = !extends_previous(c) && prev != k_zwj && !(prev == U'\r' && c == U'\n');
      if (whole) {
        good = i;
        if (content && prev == U'\n') after_newline = i;
        if (content && text::is_unicode_whitespace(prev)) after_space = i;
      }
    }
    if (!text::is_unicode_whitespace(c)) content = true;
    prev = c;
    i = next;
  }
  for (const std::size_t cut : {after_newline, after_space, good, any}) {
    if (cut > 0) return cut;
  }
  return limit;  // unreachable for limit >= 4: some code point boundary fits
}

}  // namespace

std::vector<std::string_view> split_message(std::string_view message, std::size_t limit) {
  std::vector<std::string_view> parts;
  std::string_view rest = message;
  while (rest.size() > limit) {
    const std::size_t cut = cut_point(rest, limit);
    parts.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  parts.push_back(rest);
  return parts;
}

}  // namespace wecom
