/*
 * Tests for decoding callback requests. query_params splits a query on '&' into ordered pairs,
 * skips empty segments and form-decodes both keys and values. query_value returns the first value
 * for an exact, case-sensitive key, or an empty string. form_decode turns '+' into a space and %XX
 * into a byte, leaves malformed escapes as written and replaces invalid UTF-8 with U+FFFD.
 * xml_field returns the text of the first complete element with the given tag, or nothing when the
 * document up to that element is not well formed.
 */
#include "decode.hpp"

#include <gtest/gtest.h>

namespace {

using wecom::form_decode;
using wecom::query_params;
using wecom::query_value;
using wecom::QueryPairs;
using wecom::xml_field;

// An encoded "%2B" becomes '+' while a bare '+' becomes a space. Only the first '=' splits a pair,
// and a segment without '=' gets an empty value.
TEST(QueryParams, SplitsDecodesAndKeepsOrder) {
  struct Case {
    std::string_view query;
    QueryPairs pairs;
  };
  const Case cases[] = {
      {"msg_signature=ab12&timestamp=1&nonce=x7&echostr=P%2Bq%3D%3D",
       {{"msg_signature", "ab12"}, {"timestamp", "1"}, {"nonce", "x7"}, {"echostr", "P+q=="}}},
      {"echostr=P+q", {{"echostr", "P q"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"k", {{"k", ""}}},
      {"=v", {{"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"&&", {}},
      {"", {}},
      {"msg%5Fsignature=x", {{"msg_signature", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(query_params(c.query), c.pairs) << c.query;
  EXPECT_EQ(query_value(query_params("a=1&a=2"), "a"), "1");
  EXPECT_EQ(query_value(query_params("A=1"), "a"), "");
}

TEST(FormDecode, EscapesAndBadUtf8) {
  struct Case {
    std::string_view in, out;
  };
  // A '%' not followed by two hex digits stays literal, and decoding resumes right after it, so
  // "%%41" gives "%A". Hex digits may be either case. Truncated, overlong and surrogate sequences
  // become replacement characters: one for "%E4%BD", two for "%C0%80", three for "%ED%A0%80".
  const Case cases[] = {
      {"%C3%A9", "é"},
      {"%FF", "\uFFFD"},
      {"%", "%"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"a%4", "a%4"},
      {"%%41", "%A"},
      {"%4g", "%4g"},
      {"%e4%BD%a0", "你"},
      {"+%2B+", " + "},
      {"%E4%BD", "\uFFFD"},
      {"%C0%80", "\uFFFD\uFFFD"},
      {"%F0%9F%98%80", "😀"},
      {"%ED%A0%80", "\uFFFD\uFFFD\uFFFD"},
      {"%00", std::string_view("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(form_decode(c.in), c.out) << c.in;
}

TEST(XmlField, ReadsTextCdataAndReferences) {
  struct Case {
    std::string_view doc, tag;
    std::optional<std::string> want;
  };
  // Only the five predefined entities and decimal or lowercase-x hex references expand; any other
  // reference, or a bare '&', gives nothing. Child markup, comments and processing instructions
  // are stripped, leaving their text. Nested same-name elements yield the innermost. CDATA keeps
  // "&amp;" and CR characters verbatim. Bad markup after the field closes is ignored, but a
  // mismatched end tag before it gives nothing.
  const Case cases[] = {
      {"<xml><Encrypt><![CDATA[abc+/=]]></Encrypt></xml>", "Encrypt", "abc+/="},
      {"<xml><Content><![CDATA[a\r\nb\rc]]></Content></xml>", "Content", "a\r\nb\rc"},
      {"<x><C>a &amp; b</C></x>", "C", "a & b"},
      {"<x><C>&#x4F60;&#22909;</C></x>", "C", "你好"},
      {"<x><C>&lt;&gt;&apos;&quot;</C></x>", "C", "<>'\""},
      {"<x><C>&nbsp;</C></x>", "C", std::nullopt},
      {"<x><C>a & b</C></x>", "C", std::nullopt},
      {"<x><C>&#0;</C></x>", "C", std::nullopt},
      {"<x><C>&#xD800;</C></x>", "C", std::nullopt},
      {"<x><C>&#x110000;</C></x>", "C", std::nullopt},
      {"<x><C>&#X41;</C></x>", "C", std::nullopt},
      {"<x><C>&#;</C></x>", "C", std::nullopt},
      {"<x><C>&#99999999999999999999;</C></x>", "C", std::nullopt},
      {"<x><C/></x>", "C", std::nullopt},
      {"<x><C/><C>late</C></x>", "C", "late"},
      {"<x><C></C></x>", "C", ""},
      {"<x><C>  hi  </C></x>", "C", "  hi  "},
      {"<x><C>x<b>y</b>z</C></x>", "C", "xyz"},
      {"<x><C>a<C>b</C>c</C></x>", "C", "b"},
      {"<x><C>cut off", "C", std::nullopt},
      {"<x><C>fine</C><broken", "C", "fine"},
      {"<x><C>fine</C></y>", "C", "fine"},
      {"<x><c>lower</c></x>", "C", std::nullopt},
      {"<x><p:C>prefixed</p:C></x>", "C", std::nullopt},
      {"<x><p:C>prefixed</p:C></x>", "p:C", "prefixed"},
      {"<x><C a=\"1>2\" b='x'>attr</C ></x>", "C", "attr"},
      {"<x><C>a</C\n></x>", "C", "a"},
      {"<x><C>a</b></C></x>", "C", std::nullopt},
      {"<x></x><C>after root</C>", "C", "after root"},
      {"</x><C>a</C>", "C", std::nullopt},
      {"<x>&nbsp;<C>outside refs are ignored</C></x>", "C", "outside refs are ignored"},
      {"<?xml version=\"1.0\"?><!-- <C>no</C> --><x><C>yes</C></x>", "C", "yes"},
      {"<!DOCTYPE x [<!ENTITY e \"v\">]><x><C>&e;</C></x>", "C", std::nullopt},
      {"<!DOCTYPE x [<!ENTITY e \"v\">]><x><C>d</C></x>", "C", "d"},
      {"<!ELEMENT x><x><C>d</C></x>", "C", std::nullopt},
      {"<x><C>a<!-- c -->b<?pi?>c</C></x>", "C", "abc"},
      {"<x><C>a<![CDATA[unterminated</C></x>", "C", std::nullopt},
      {"<x><C>a<!-- unterminated</C></x>", "C", std::nullopt},
      {"", "C", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_field(c.doc, c.tag), c.want) << c.doc;
}

TEST(XmlField, FoldsLineEndsInCharacterDataOnly) {
  struct Case {
    std::string_view text, want;
  };
  // In ordinary character data, CR LF, a lone CR and the listed multi-byte line ends each become
  // one LF, while the last row's sequence is kept. A CR written as "&#13;" survives, because
  // folding happens before references expand.
  const Case cases[] = {
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\nb"},
      {"a\r\xC2\x85"
       "b",
       "a\nb"},
      {"a\xC2\x85"
       "b",
       "a\nb"},
      {"a\xE2\x80\xA8"
       "b",
       "a\nb"},
      {"a\r\r\nb", "a\n\nb"},
      {"a\r", "a\n"},
      {"&#13;\n", "\r\n"},
      {"\xE2\x80\xA9", "\xE2\x80\xA9"},
  };
  for (const auto& c : cases) {
    const std::string doc = "<x><C>" + std::string(c.text) + "</C></x>";
    EXPECT_EQ(xml_field(doc, "C"), std::string(c.want)) << c.text;
  }
}

TEST(XmlField, EveryPrefixOfACallbackIsHandled) {
  // Every proper prefix of a realistic callback is tried. MsgId must be absent until the prefix
  // includes all 8 characters of "</MsgId>", and present from then on, even though the root never
  // closes.
  const std::string doc =
      "<xml><ToUserName><![CDATA[ww1]]></ToUserName><FromUserName><![CDATA[alice]]></FromUserName>"
      "<CreateTime>1700000000</CreateTime><MsgType><![CDATA[text]]></MsgType>"
      "<Content><![CDATA[hi &amp; bye]]></Content><MsgId>123</MsgId><AgentID>1</AgentID></xml>";
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto r = xml_field(std::string_view(doc).substr(0, i), "MsgId");
    if (i < doc.find("</MsgId>") + 8) {
      EXPECT_EQ(r, std::nullopt) << i;
    } else {
      EXPECT_EQ(r, "123") << i;
    }
  }
  // The Content field is CDATA, so its "&amp;" is returned as written.
  EXPECT_EQ(xml_field(doc, "Content"), "hi &amp; bye");
  EXPECT_EQ(xml_field(doc, "CreateTime"), "1700000000");
}

}  // namespace
