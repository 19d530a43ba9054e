// The receiving side of WeCom's callback scheme (企业微信 "加解密方案").
//
// Every callback is signed and its payload encrypted with two secrets from
// the app's 接收消息 settings: the Token and the 43-character EncodingAESKey.
//   signature  = hex(SHA-1(concat(sort([token, timestamp, nonce, payload]))))
//   payload    = Base64(AES-256-CBC(key, iv = key[0..16), frame + padding))
//   frame      = 16 random bytes | msg_len (u32, big-endian) | msg | receive id
//   padding    = PKCS#7 with a 32-byte block (1..32 bytes, each = the count)
//   key        = Base64(EncodingAESKey + "=")  (32 bytes)
// The receive id names the corp the payload was encrypted for.
//
// CallbackCrypto is immutable once built and does no input or output; the
// callback server builds one at start-up and uses it for every request.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace comms_adapter::wecom {

class CryptoError {
 public:
  enum class Kind {
    malformed_key,
    signature_mismatch,
    bad_base64,
    malformed_ciphertext,
    foreign_receive_id,
    no_randomness,
  };

  CryptoError(Kind kind, std::string detail) : m_kind(kind), m_detail(std::move(detail)) {}
  static CryptoError malformed_key(std::string d) { return {Kind::malformed_key, std::move(d)}; }
  static CryptoError signature_mismatch() { return {Kind::signature_mismatch, {}}; }
  static CryptoError bad_base64(std::string d) { return {Kind::bad_base64, std::move(d)}; }
  static CryptoError malformed_ciphertext(std::string d) {
    return {Kind::malformed_ciphertext, std::move(d)};
  }
  // `receive_id` is the id found in the payload.
  static CryptoError foreign_receive_id(std::string receive_id) {
    return {Kind::foreign_receive_id, std::move(receive_id)};
  }
  static CryptoError no_randomness(std::string d) { return {Kind::no_randomness, std::move(d)}; }

  [[nodiscard]] Kind kind() const { return m_kind; }
  [[nodiscard]] const std::string& detail() const { return m_detail; }
  // The wording shown to the operator, e.g. "msg_signature mismatch" or
  // "ciphertext is malformed: invalid padding".
  [[nodiscard]] std::string display() const;

  friend bool operator==(const CryptoError&, const CryptoError&) = default;

 private:
  Kind m_kind;
  std::string m_detail;
};

class CallbackCrypto {
 public:
  using Key = std::array<unsigned char, 32>;

  // Trims the EncodingAESKey (Unicode whitespace), requires 43 characters
  // that decode with one "=" appended to 32 bytes. Token and corp ID are
  // kept as given; an empty corp ID switches the receive-id check off.
  [[nodiscard]] static std::expected<CallbackCrypto, CryptoError> create(
      std::string token, std::string_view encoding_aes_key, std::string corp_id);

  // The 40 lowercase hex digits WeCom sends as msg_signature.
  [[nodiscard]] std::string signature(std::string_view timestamp, std::string_view nonce,
                                      std::string_view payload) const;

  // The URL-verification handshake: checks the signature over `echostr`
  // and returns the decrypted echo string.
  [[nodiscard]] std::expected<std::string, CryptoError> verify_url(std::string_view msg_signature,
                                                                   std::string_view timestamp,
                                                                   std::string_view nonce,
                                                                   std::string_view echostr) const;

  // A message callback: checks the signature over `encrypt` (the Encrypt
  // element of the body) and returns the decrypted inner XML document.
  [[nodiscard]] std::expected<std::string, CryptoError> verify_and_decrypt(
      std::string_view msg_signature, std::string_view timestamp, std::string_view nonce,
      std::string_view encrypt) const;

  // Base64, AES and unframing without the signature check.
  [[nodiscard]] std::expected<std::string, CryptoError> decrypt(std::string_view payload) const;

  [[nodiscard]] const std::string& token() const { return m_token; }
  [[nodiscard]] const std::string& corp_id() const { return m_corp_id; }
  [[nodiscard]] const Key& aes_key() const { return m_aes_key; }

 private:
  CallbackCrypto(std::string token, std::string corp_id, const Key& key)
      : m_token(std::move(token)), m_corp_id(std::move(corp_id)), m_aes_key(key) {}

  [[nodiscard]] std::expected<std::string, CryptoError> verify(std::string_view msg_signature,
                                                               std::string_view timestamp,
                                                               std::string_view nonce,
                                                               std::string_view payload) const;

  std::string m_token;
  std::string m_corp_id;
  Key m_aes_key;
};

// True when `a` and `b` have the same length and the same bytes. For equal
// lengths every byte is visited, so the time does not depend on where they
// differ.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace comms_adapter::wecom
