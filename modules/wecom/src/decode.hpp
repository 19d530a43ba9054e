// The three small decoders of a WeCom callback: the query string of the
// request target (msg_signature, timestamp, nonce, echostr), and one element
// of an XML document (Encrypt in the body; MsgType, FromUserName, Content,
// MsgId, CreateTime in the decrypted message). All are lenient: every input
// gives a result, and a field that cannot be read is simply absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wecom {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at "&", drops empty pieces, splits each at its first "=" (no "="
// means an empty value) and form-decodes both halves. Order and duplicates
// are kept.
[[nodiscard]] QueryPairs query_params(std::string_view query);

// "+" is a space, "%XY" a byte, a "%" without two hex digits stays literal;
// the bytes are then read as UTF-8 with U+FFFD for each ill-formed part.
[[nodiscard]] std::string form_decode(std::string_view component);

// The value of the first pair whose key is `key`, or the empty text.
[[nodiscard]] std::string query_value(const QueryPairs& pairs, std::string_view key);

// The text content of the first element named `tag` (full name, prefix
// included, byte-for-byte), including text in its child elements: character
// data with XML 1.1 line ends folded to LF, CDATA exactly as written, the
// five predefined entities and character references. Absent when there is
// no such element before the end, when the document is malformed before its
// end tag, or when the text holds any other reference.
[[nodiscard]] std::optional<std::string> xml_field(std::string_view document, std::string_view tag);

}  // namespace wecom
