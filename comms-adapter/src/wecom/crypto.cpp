/*
 * Checks and opens WeCom callback payloads with the Token, the 32-byte AES key and the corp ID
 * held by CallbackCrypto. create decodes and validates the EncodingAESKey once. verify_url and
 * verify_and_decrypt both go through verify, which recomputes the SHA-1 signature and compares it
 * in constant time before anything is decrypted. decrypt then undoes Base64, AES-256-CBC, the
 * 32-byte PKCS#7 padding and the framing, checking each length against the bytes actually present.
 * Failures come back as CryptoError values, which display turns into operator text.
 */
#include "wecom/crypto.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "text/text.hpp"
#include "wecom/base64.hpp"

namespace comms_adapter::wecom {
namespace {

namespace text = tolva_core::text;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Pops the earliest queued libcrypto error and clears the rest of the thread's queue, so a later
// failure does not report a stale reason.
std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "libcrypto reported no reason";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// AES-256-CBC over whole blocks, padding left in place.
std::expected<std::string, std::string> aes_cbc_decrypt(const CallbackCrypto::Key& key,
                                                        std::string_view cipher) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(openssl_error());
  // The key pointer doubles as the IV: AES-256-CBC reads 16 IV bytes from it, so the IV is
  // key[0..16). Padding is switched off because the scheme pads to 32-byte blocks, which
  // libcrypto's 16-byte PKCS#7 handling does not match; decrypt strips the padding itself.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), key.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::unexpected(openssl_error());
  }
  // With padding off the output never exceeds the input; the 32 extra bytes are headroom, and the
  // string is cut to the bytes actually written below.
  std::string plain(cipher.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (EVP_DecryptUpdate(ctx.get(), out, &n1, reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n1, &n2) != 1) {
    return std::unexpected(openssl_error());
  }
  plain.resize(static_cast<std::size_t>(n1 + n2));
  return plain;
}

}  // namespace

std::string CryptoError::display() const {
  switch (m_kind) {
    case Kind::malformed_key:
      return "EncodingAESKey is malformed: " + m_detail;
    case Kind::signature_mismatch:
      return "msg_signature mismatch";
    case Kind::bad_base64:
      return "Encrypt payload is not valid base64: " + m_detail;
    case Kind::malformed_ciphertext:
      return "ciphertext is malformed: " + m_detail;
    case Kind::foreign_receive_id:
      return fmt::format("decrypted receiveid {} is not this corp — encrypted for someone else",
                         text::debug_quote(m_detail));
    case Kind::no_randomness:
      return "no randomness available: " + m_detail;
  }
  // Reached only for a Kind value outside the enumerators, since every named case returns.
  return m_detail;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The early return depends only on the lengths, never on the content, and a signature is always
  // 40 hex digits.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<CallbackCrypto, CryptoError> CallbackCrypto::create(std::string token,
                                                                  std::string_view encoding_aes_key,
                                                                  std::string corp_id) {
  const std::string_view trimmed = text::trim(encoding_aes_key);
  const std::size_t count = text::char_count(trimmed);
  // The count is checked before decoding, so a truncated or over-long paste gets a message that
  // names the number found.
  if (count != 43) {
    return std::unexpected(CryptoError::malformed_key(fmt::format(
        "expected 43 characters, got {} — copy it verbatim from the app's 接收消息 settings",
        count)));
  }
  // 43 characters carry 258 bits, 2 more than 32 bytes need. Appending "=" makes a complete
  // 44-character group that decodes to 33 - 1 = 32 bytes, and TrailingBits::any accepts whatever
  // those 2 spare bits hold.
  auto bytes = base64_decode(std::string(trimmed) + "=", TrailingBits::any);
  if (!bytes) return std::unexpected(CryptoError::malformed_key("not base64: " + bytes.error()));
  if (bytes->size() != 32) {
    return std::unexpected(CryptoError::malformed_key("did not decode to 32 bytes"));
  }
  Key key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return CallbackCrypto(std::move(token), std::move(corp_id), key);
}

std::string CallbackCrypto::signature(std::string_view timestamp, std::string_view nonce,
                                      std::string_view payload) const {
  // The four parts are hashed with no separators, so the digest depends only on their sorted
  // concatenation.
  std::array<std::string_view, 4> parts{m_token, timestamp, nonce, payload};
  // string_view compares through char_traits<char>, which orders bytes as
  // unsigned values: the byte-wise order WeCom signs in.
  std::sort(parts.begin(), parts.end());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
  for (const auto p : parts) EVP_DigestUpdate(md, p.data(), p.size());
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  std::string hex;
  hex.reserve(2 * len);
  // SHA-1 yields 20 bytes, so the loop writes 40 lowercase hex digits, two per byte, e.g. 0x0a as
  // "0a".
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::expected<std::string, CryptoError> CallbackCrypto::verify(std::string_view msg_signature,
                                                               std::string_view timestamp,
                                                               std::string_view nonce,
                                                               std::string_view payload) const {
  const std::string expected = signature(timestamp, nonce, payload);
  // Only msg_signature is trimmed; the payload is hashed exactly as received, and decrypt trims it
  // afterwards.
  if (!constant_time_equal(text::trim(msg_signature), expected)) {
    return std::unexpected(CryptoError::signature_mismatch());
  }
  // Reached only after the signature matched, so an unsigned payload never gets to Base64 decoding
  // or AES.
  return decrypt(payload);
}

std::expected<std::string, CryptoError> CallbackCrypto::verify_url(std::string_view msg_signature,
                                                                   std::string_view timestamp,
                                                                   std::string_view nonce,
                                                                   std::string_view echostr) const {
  // Same path as verify_and_decrypt: the echo string is signed and encrypted like any Encrypt
  // element.
  return verify(msg_signature, timestamp, nonce, echostr);
}

std::expected<std::string, CryptoError> CallbackCrypto::verify_and_decrypt(
    std::string_view msg_signature, std::string_view timestamp, std::string_view nonce,
    std::string_view encrypt) const {
  return verify(msg_signature, timestamp, nonce, encrypt);
}

std::expected<std::string, CryptoError> CallbackCrypto::decrypt(std::string_view payload) const {
  auto cipher = base64_decode(text::trim(payload), TrailingBits::must_be_zero);
  if (!cipher) return std::unexpected(CryptoError::bad_base64(cipher.error()));
  const std::size_t n = cipher->size();
  // AES-CBC works on 16-byte blocks, and an empty ciphertext would leave no padding byte to read
  // below.
  if (n == 0 || n % 16 != 0) {
    return std::unexpected(CryptoError::malformed_ciphertext(
        fmt::format("{} bytes is not a whole number of AES blocks", n)));
  }
  auto plain = aes_cbc_decrypt(m_aes_key, *cipher);
  if (!plain) return std::unexpected(CryptoError::malformed_ciphertext(plain.error()));

  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>((*plain)[i]); };
  // p is the padding length taken from the last byte. The condition p < n keeps at least one frame
  // byte, and the loop requires every padding byte to equal p, e.g. n = 64 with a last byte of 21
  // needs bytes 43..63 all to be 21.
  const std::size_t p = byte(n - 1);
  bool padding_ok = p >= 1 && p <= 32 && p < n;
  for (std::size_t i = 0; padding_ok && i < p; ++i) padding_ok = byte(n - 1 - i) == p;
  if (!padding_ok) return std::unexpected(CryptoError::malformed_ciphertext("invalid padding"));

  const std::size_t frame_len = n - p;
  // 20 is the 16 random bytes plus the 4-byte length; bytes 16..19 are read next, so they must lie
  // inside the frame.
  if (frame_len < 20) {
    return std::unexpected(CryptoError::malformed_ciphertext("shorter than its own header"));
  }
  // Big-endian u32, e.g. bytes 00 00 01 2C give 300. It is held in 64 bits so that 20 + msg_len
  // below cannot wrap.
  const std::uint64_t msg_len = (std::uint64_t{byte(16)} << 24) | (std::uint64_t{byte(17)} << 16) |
                                (std::uint64_t{byte(18)} << 8) | std::uint64_t{byte(19)};
  if (20 + msg_len > frame_len) {
    return std::unexpected(CryptoError::malformed_ciphertext("msg_len overruns the payload"));
  }
  const std::string_view frame(plain->data(), frame_len);
  const std::string_view msg = frame.substr(20, msg_len);
  // Everything after msg up to the padding is the receive id, e.g. frame_len 43 with msg_len 5
  // leaves 18 bytes.
  const std::string_view receive_id = frame.substr(20 + msg_len);
  if (!text::is_valid_utf8(msg)) {
    return std::unexpected(CryptoError::malformed_ciphertext("msg is not UTF-8"));
  }
  if (!text::is_valid_utf8(receive_id)) {
    return std::unexpected(CryptoError::malformed_ciphertext("receiveid is not UTF-8"));
  }
  // Compared byte for byte with no trimming, so an id that differs only in case or whitespace
  // counts as foreign.
  if (!m_corp_id.empty() && receive_id != m_corp_id) {
    return std::unexpected(CryptoError::foreign_receive_id(std::string(receive_id)));
  }
  return std::string(msg);
}

}  // namespace comms_adapter::wecom
