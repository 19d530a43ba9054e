/*
 * Tests the WeCom callback crypto. CallbackCrypto::create trims the EncodingAESKey and checks it.
 * signature() hashes the sorted token, timestamp, nonce and payload with SHA-1. verify_url and
 * verify_and_decrypt check that signature before anything is decrypted, and decrypt unpacks the
 * frame: 16 prefix bytes, a 4-byte big-endian msg_len, the message, the receive id and then
 * padding. seal() builds well-formed payloads with a fixed prefix. header(), padded() and
 * raw_payload() build malformed frames by hand, encrypted without any padding being added.
 */
#include "wecom/crypto.hpp"

#include <gtest/gtest.h>

#include "wecom/base64.hpp"
#include "wecom/seal.hpp"

namespace {

using namespace comms_adapter::wecom;
using Kind = CryptoError::Kind;

// The URL-verification example from WeCom's documentation of the scheme.
constexpr std::string_view k_doc_token = "QDG6eK";
constexpr std::string_view k_doc_key = "jWmYm7qr5nMoAUwZRjGtBxmz3KA1tkAj3ykkR6q2B2C";
constexpr std::string_view k_doc_corp = "wx5823bf96d3bd56c7";
constexpr std::string_view k_doc_signature = "5c45ff5e21c57e6ad56bac8758b79b1d9ac89fd3";
constexpr std::string_view k_doc_timestamp = "1409659589";
constexpr std::string_view k_doc_nonce = "263014780";
constexpr std::string_view k_doc_echostr =
    "P9nAzCzyDtyTWESHep1vC5X9xho/qYX3Zpb4yKa9SKld1DsH3Iyt3tP3zNdtp+4RPcs8TgAE7OaBO+FZXvnaqQ==";

// The corp id defaults to the documentation's value. Tests pass an empty one when the frame's
// receive id should not matter.
CallbackCrypto doc_crypto(std::string corp = std::string(k_doc_corp)) {
  auto c = CallbackCrypto::create(std::string(k_doc_token), k_doc_key, std::move(corp));
  EXPECT_TRUE(c);
  return *c;
}

// A fixed prefix makes seal() output the same on every run.
const Random16 k_random{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A frame of our own choosing, encrypted as it stands (padding included).
std::string raw_payload(const CallbackCrypto& c, const std::string& plain) {
  // On failure it logs the size and returns an empty string, which decrypt refuses as 0 bytes.
  auto p = encrypt_blocks(c.aes_key(), plain);
  EXPECT_TRUE(p) << plain.size();
  return p ? *p : std::string();
}

// Builds the frame header: 16 filler bytes stand in the prefix's place, then msg_len in four
// big-endian bytes. For example, 13 becomes 00 00 00 0D.
std::string header(std::uint32_t msg_len) {
  std::string h(16, 'r');
  h += static_cast<char>(msg_len >> 24);
  h += static_cast<char>(msg_len >> 16);
  h += static_cast<char>(msg_len >> 8);
  h += static_cast<char>(msg_len);
  return h;
}

// PKCS#7-style padding: pad copies of the byte pad. For example, padded(f, 3) appends three 0x03
// bytes.
std::string padded(std::string frame, int pad) { return frame.append(pad, static_cast<char>(pad)); }

// The documentation's signature must come out exactly, and verify_url returns the decrypted
// echostr.
TEST(CallbackCrypto, VerifiesWeComsDocumentedHandshake) {
  const auto c = doc_crypto();
  EXPECT_EQ(c.signature(k_doc_timestamp, k_doc_nonce, k_doc_echostr), k_doc_signature);
  auto echo = c.verify_url(k_doc_signature, k_doc_timestamp, k_doc_nonce, k_doc_echostr);
  ASSERT_TRUE(echo) << echo.error().display();
  EXPECT_EQ(*echo, "1616140317555161061");
}

TEST(CallbackCrypto, KeyIsTrimmedAndCountedInCharacters) {
  const std::string key(k_doc_key);
  // Surrounding whitespace, including the ideographic space U+3000, is trimmed, and every trimmed
  // variant gives the documentation's key.
  for (const std::string& k : {"  " + key + "  ", key + "\n", "\u3000" + key + "\t"}) {
    auto c = CallbackCrypto::create("t", k, "");
    ASSERT_TRUE(c) << k;
    EXPECT_EQ(c->aes_key(), doc_crypto().aes_key());
  }
  struct Case {
    std::string key, display;
  };
  const std::string hint = " — copy it verbatim from the app's 接收消息 settings";
  // Length is counted in characters, not bytes. So 41 ASCII characters plus two CJK characters
  // pass as 43 and then fail base64 at byte 0xE4, byte offset 41. 42 characters plus "=" pass both
  // the length and the syntax checks but decode to fewer than 32 bytes. Only the length errors
  // carry the settings hint.
  const Case cases[] = {
      {key.substr(0, 42), "EncodingAESKey is malformed: expected 43 characters, got 42" + hint},
      {key + "=", "EncodingAESKey is malformed: expected 43 characters, got 44" + hint},
      {"", "EncodingAESKey is malformed: expected 43 characters, got 0" + hint},
      {key.substr(0, 41) + "你好",
       "EncodingAESKey is malformed: not base64: invalid character "
       "byte 0xE4 at offset 41"},
      {key.substr(0, 40) + "a=b",
       "EncodingAESKey is malformed: not base64: padding \"=\" at "
       "offset 41 is not at the end"},
      {key.substr(0, 42) + "=", "EncodingAESKey is malformed: did not decode to 32 bytes"},
  };
  for (const auto& c : cases) {
    auto r = CallbackCrypto::create("t", c.key, "");
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().kind(), Kind::malformed_key);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST(CallbackCrypto, AnyLastKeyCharacterIsAccepted) {
  // The 43rd character leaves two unused bits; WeCom's keys set them freely.
  const std::string key(k_doc_key);
  // All 64 base64 alphabet characters are tried. None may be refused for non-zero trailing bits,
  // unlike Encrypt payloads (see "non-canonical" below).
  for (char last :
       std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
    EXPECT_TRUE(CallbackCrypto::create("t", key.substr(0, 42) + last, "")) << last;
  }
}

TEST(CallbackCrypto, SignatureSortsBytewiseAndTrimsNothing) {
  auto c = CallbackCrypto::create("b", k_doc_key, "");
  ASSERT_TRUE(c);
  // sort("b","ab","a"," c") = " c","a","ab","b"; SHA-1 of " caabb".
  EXPECT_EQ(c->signature("ab", "a", " c"), c->signature(" c", "ab", "a"));
  // Dropping the leading space changes the digest, so the signed parts are not trimmed.
  EXPECT_NE(c->signature("ab", "a", " c"), c->signature("ab", "a", "c"));
  // A lowercase hex digest: SHA-1's 20 bytes as 40 characters.
  EXPECT_EQ(c->signature("1", "2", "3").size(), 40u);
  // SHA-1("123t") from the reference digest.
  auto t = CallbackCrypto::create("t", k_doc_key, "");
  EXPECT_EQ(t->signature("1", "2", "3"), "33fbf6d4f7ff65efa7b48a87bddaff4cc6bc2196");
}

TEST(CallbackCrypto, SignatureComparison) {
  const auto c = doc_crypto();
  auto verify = [&](std::string_view sig) {
    return c.verify_url(sig, k_doc_timestamp, k_doc_nonce, k_doc_echostr);
  };
  // The received signature is trimmed before it is compared.
  EXPECT_TRUE(verify(std::string(" ") + std::string(k_doc_signature) + "\r\n"));
  std::string upper(k_doc_signature);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Uppercase hex, empty, one character short and one digit off all give the same message. The
  // comparison is exact in case and length.
  for (std::string_view bad :
       {std::string_view(upper), std::string_view(""), k_doc_signature.substr(0, 39),
        std::string_view("5c45ff5e21c57e6ad56bac8758b79b1d9ac89fd4")}) {
    auto r = verify(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "msg_signature mismatch");
  }
  // Timestamp and nonce are signed as received.
  EXPECT_FALSE(c.verify_url(k_doc_signature, " 1409659589", k_doc_nonce, k_doc_echostr));
}

TEST(CallbackCrypto, PayloadSignedWithWhitespaceDecryptsTrimmed) {
  const auto c = doc_crypto();
  // The surrounding whitespace is part of what gets signed, but decryption works on the trimmed
  // payload.
  const std::string payload = "\n " + seal(c.aes_key(), k_random, "hi", k_doc_corp) + " \n";
  auto r = c.verify_and_decrypt(c.signature("1", "n", payload), "1", "n", payload);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "hi");
  // Signed without the whitespace, sent with it: refused before decryption.
  const std::string bare(
      c.signature("1", "n", std::string(std::string_view(payload).substr(2, payload.size() - 4))));
  EXPECT_EQ(c.verify_and_decrypt(bare, "1", "n", payload).error().kind(), Kind::signature_mismatch);
}

TEST(CallbackCrypto, RoundTripsAcrossBlockBoundaries) {
  const auto c = doc_crypto();
  std::string msg;
  // Lengths 0 to 100 move the padded frame across many AES block boundaries, including an empty
  // message.
  for (int len = 0; len <= 100; ++len) {
    auto r = c.decrypt(seal(c.aes_key(), k_random, msg, k_doc_corp));
    ASSERT_TRUE(r) << len << ": " << r.error().display();
    EXPECT_EQ(*r, msg);
    msg += static_cast<char>('a' + len % 26);
  }
  // A multi-byte UTF-8 message passes decrypt's UTF-8 check unchanged.
  const std::string chinese = "<xml><Content><![CDATA[你好，世界]]></Content></xml>";
  EXPECT_EQ(*c.decrypt(seal(c.aes_key(), k_random, chinese, k_doc_corp)), chinese);
}

TEST(CallbackCrypto, DecryptRefusals) {
  const auto c = doc_crypto();
  const std::string corp(k_doc_corp);
  struct Case {
    std::string name, payload, display;
  };
  // Every hand-built plaintext is a multiple of 32 bytes, so it encrypts as given. "pad 0" is 20 +
  // 18 + 26 = 64 bytes ending in 0. "short frame" is 19 + 13 = 32 bytes and strips to 19, one
  // short of the 20-byte header. "msg_len overruns" claims 13 bytes with 12 present. "huge
  // msg_len" claims 0xFFFFFFFF with one byte present and must be refused, not wrapped. Valid
  // padding is 1 to 32 identical bytes that leave something behind.
  const Case cases[] = {
      {"not base64", "@@@@",
       "Encrypt payload is not valid base64: invalid character \"@\" at offset 0"},
      {"non-canonical", "AAB=",
       "Encrypt payload is not valid base64: non-zero trailing bits in "
       "the character at offset 2"},
      {"empty", "", "ciphertext is malformed: 0 bytes is not a whole number of AES blocks"},
      {"15 bytes", base64_encode(std::string(15, 'x')),
       "ciphertext is malformed: 15 bytes is not a whole number of AES blocks"},
      {"pad 0", raw_payload(c, header(0) + corp + std::string(26, '\0')),
       "ciphertext is malformed: invalid padding"},
      {"pad 33", raw_payload(c, std::string(63, 'x') + "\x21"),
       "ciphertext is malformed: invalid padding"},
      {"pad whole text", raw_payload(c, std::string(32, '\x20')),
       "ciphertext is malformed: invalid padding"},
      {"pad bytes differ", raw_payload(c, header(0) + std::string(9, 'c') + "\x03\x02\x03"),
       "ciphertext is malformed: invalid padding"},
      {"short frame", raw_payload(c, padded(std::string(19, 'x'), 13)),
       "ciphertext is malformed: shorter than its own header"},
      {"msg_len overruns", raw_payload(c, padded(header(13) + "twelve bytes", 32)),
       "ciphertext is malformed: msg_len overruns the payload"},
      {"huge msg_len", raw_payload(c, padded(header(0xFFFFFFFF) + "x", 11)),
       "ciphertext is malformed: msg_len overruns the payload"},
      {"msg not UTF-8", raw_payload(c, padded(header(2) + "\xC3(" + corp, 24)),
       "ciphertext is malformed: msg is not UTF-8"},
      {"id not UTF-8", raw_payload(c, padded(header(2) + "ok\xFF" + corp.substr(1), 24)),
       "ciphertext is malformed: receiveid is not UTF-8"},
      {"other corp", seal(c.aes_key(), k_random, "m", "WX2C5CB4CECE889515"),
       "decrypted receiveid \"WX2C5CB4CECE889515\" is not this corp — encrypted for someone else"},
      {"quoted id", seal(c.aes_key(), k_random, "m", "a\"b\\c\td\r\ne\x01"),
       "decrypted receiveid \"a\\\"b\\\\c\\td\\r\\ne\\u{1}\" is not this corp — encrypted for "
       "someone else"},
      {"empty frame", raw_payload(c, padded(header(0), 12)),
       "decrypted receiveid \"\" is not this corp — encrypted for someone else"},
  };
  // The receive id is compared case-sensitively, so the uppercased corp id is refused. A refused
  // id is quoted with escapes, so quotes, backslashes and control bytes show up in the message.
  for (const auto& k : cases) {
    auto r = c.decrypt(k.payload);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().display(), k.display) << k.name;
  }
}

TEST(CallbackCrypto, PaddingUpToThirtyTwoIsValid) {
  // The corp id is empty, so the frame's receive id is accepted. header(4) + "textcorp-id!" is 32
  // bytes, msg_len 4 takes "text", and a padding byte of 32 strips the second 32 bytes.
  const auto c = doc_crypto("");
  // 32 bytes of frame, then 32 bytes of padding 32: a 64-byte plaintext.
  auto r = c.decrypt(raw_payload(c, padded(header(4) + "textcorp-id!", 32)));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "text");
  // A bare 20-byte frame: empty message, empty receive id.
  EXPECT_EQ(*c.decrypt(raw_payload(c, padded(header(0), 12))), "");
}

TEST(CallbackCrypto, EmptyCorpIdAcceptsAnyReceiveId) {
  const auto c = doc_crypto("");
  // With an empty corp id, decrypt does not compare the receive id at all.
  EXPECT_EQ(*c.decrypt(seal(c.aes_key(), k_random, "m", "someone-else")), "m");
}

TEST(CallbackCrypto, SignatureCheckComesFirst) {
  const auto c = doc_crypto();
  // A payload that would fail Base64 is still reported by its signature.
  auto r = c.verify_and_decrypt("0000000000000000000000000000000000000000", "1", "n", "@@@@");
  EXPECT_EQ(r.error().kind(), Kind::signature_mismatch);
  // With a correct signature, the same payload reaches decoding and fails there. So the first case
  // really was a signature refusal.
  auto ok_sig = c.verify_and_decrypt(c.signature("1", "n", "@@@@"), "1", "n", "@@@@");
  EXPECT_EQ(ok_sig.error().kind(), Kind::bad_base64);
}

TEST(CryptoError, DisplayForms) {
  EXPECT_EQ(CryptoError::no_randomness("x").display(), "no randomness available: x");
  EXPECT_EQ(CryptoError::signature_mismatch().display(), "msg_signature mismatch");
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // Different lengths make the strings unequal; they are not compared only over the shorter
  // length.
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

}  // namespace
