// xml_field: a purpose-built pull scanner. A conforming XML library cannot
// serve: every one folds line ends inside CDATA sections, and the Encrypt
// payload and message Content must come out exactly as they were written.
//
// Events, in document order: start tag (pushed; the wanted name switches
// collecting on and empties the text), end tag (must match the open start
// tag, trailing whitespace in its name ignored; the wanted name while
// collecting ends the scan), empty-element tag (ignored), character data and
// references (collected while on), CDATA (collected verbatim while on),
// comments, processing instructions and DOCTYPE (skipped). Attributes are
// never read; a syntax error before the wanted end tag makes the field absent.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "decode.hpp"
#include "text/text.hpp"

namespace wecom {
namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Character data with line ends folded as XML 1.1 §2.11 says: CR LF, CR NEL,
// NEL, U+2028 and a lone CR each become one LF.
void append_folded(std::string& out, std::string_view s) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = at(i);
    if (c == '\r') {
      out += '\n';
      if (i + 1 < s.size() && at(i + 1) == '\n') {
        i += 2;
      } else if (i + 2 < s.size() && at(i + 1) == 0xC2 && at(i + 2) == 0x85) {
        i += 3;
      } else {
        i += 1;
      }
    } else if (c == 0xC2 && i + 1 < s.size() && at(i + 1) == 0x85) {
      out += '\n';
      i += 2;
    } else if (c == 0xE2 && i + 2 < s.size() && at(i + 1) == 0x80 && at(i + 2) == 0xA8) {
      out += '\n';
      i += 3;
    } else {
      out += static_cast<char>(c);
      i += 1;
    }
  }
}

// The text a reference stands for (`name` is what lies between "&" and
// ";"): a predefined entity or a character reference naming a character.
std::optional<std::string> resolve_reference(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    if (v > 0x10FFFF) return std::nullopt;
  }
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  std::string out;
  tolva_core::text::append_utf8(out, v);
  return out;
}

// Character data between two markup events; false on a reference that is
// not one of ours.
bool append_text(std::string& out, std::string_view s) {
  std::size_t i = 0;
  for (;;) {
    const std::size_t amp = s.find('&', i);
    append_folded(out,
                  s.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
    if (amp == std::string_view::npos) return true;
    const std::size_t semi = s.find(';', amp + 1);
    if (semi == std::string_view::npos) return false;
    auto r = resolve_reference(s.substr(amp + 1, semi - amp - 1));
    if (!r) return false;
    out += *r;
    i = semi + 1;
  }
}

bool starts_with_ci(std::string_view s, std::string_view upper) {
  if (s.size() < upper.size()) return false;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

constexpr std::size_t npos = std::string_view::npos;

// Position just past a DOCTYPE declaration that opens at `pos` ("<!"), its
// internal subset's markup counted so that inner ">" do not end it.
std::size_t skip_doctype(std::string_view doc, std::size_t pos) {
  int depth = 1;
  for (std::size_t i = pos + 2; i < doc.size(); ++i) {
    if (doc[i] == '<') ++depth;
    if (doc[i] == '>' && --depth == 0) return i + 1;
  }
  return npos;
}

// Position just past the ">" that closes the tag opening at `pos`; a ">"
// inside a quoted attribute value does not close it.
std::size_t tag_end(std::string_view doc, std::size_t pos) {
  char quote = 0;
  for (std::size_t i = pos + 1; i < doc.size(); ++i) {
    const char c = doc[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return npos;
}

}  // namespace

std::optional<std::string> xml_field(std::string_view doc, std::string_view tag) {
  std::vector<std::string_view> open;
  bool inside = false;
  std::string acc;
  std::size_t pos = 0;
  while (pos < doc.size()) {
    if (doc[pos] != '<') {
      const std::size_t end = std::min(doc.find('<', pos), doc.size());
      if (inside && !append_text(acc, doc.substr(pos, end - pos))) return std::nullopt;
      pos = end;
      continue;
    }
    const std::string_view rest = doc.substr(pos);
    std::size_t next = npos;
    if (rest.starts_with("<!--")) {
      const std::size_t e = doc.find("-->", pos + 4);
      if (e != npos) next = e + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      const std::size_t e = doc.find("]]>", pos + 9);
      if (e != npos) {
        if (inside) acc.append(doc.substr(pos + 9, e - pos - 9));
        next = e + 3;
      }
    } else if (rest.starts_with("<!")) {
      if (starts_with_ci(rest.substr(2), "DOCTYPE")) next = skip_doctype(doc, pos);
    } else if (rest.starts_with("<?")) {
      const std::size_t e = doc.find("?>", pos + 2);
      if (e != npos) next = e + 2;
    } else if (rest.starts_with("</")) {
      const std::size_t e = doc.find('>', pos + 2);
      if (e == npos) return std::nullopt;
      std::string_view name = doc.substr(pos + 2, e - pos - 2);
      while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
      if (open.empty() || open.back() != name) return std::nullopt;
      open.pop_back();
      if (inside && name == tag) return acc;
      next = e + 1;
    } else {
      next = tag_end(doc, pos);
      if (next != npos) {
        const std::string_view body = doc.substr(pos + 1, next - pos - 2);
        if (body.empty() || body.back() != '/') {
          std::size_t n = 0;
          while (n < body.size() && !is_xml_space(body[n])) ++n;
          open.push_back(body.substr(0, n));
          if (open.back() == tag) {
            inside = true;
            acc.clear();
          }
        }
      }
    }
    if (next == npos) return std::nullopt;  // unterminated or unknown markup
    pos = next;
  }
  return std::nullopt;
}

}  // namespace wecom
