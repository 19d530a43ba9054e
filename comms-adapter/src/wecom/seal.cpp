/*
 * Builds callback payloads in the exact layout that CallbackCrypto::decrypt reads back. random16
 * supplies the 16-byte prefix, seal frames and pads the message, and encrypt_blocks runs
 * AES-256-CBC with the key's first 16 bytes as IV, then Base64-encodes the result.
 */
#include "wecom/seal.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "wecom/base64.hpp"

namespace comms_adapter::wecom {

std::expected<Random16, CryptoError> random16() {
  Random16 r{};
  if (RAND_bytes(r.data(), static_cast<int>(r.size())) != 1) {
    char buf[256];
    // The reason is the earliest queued libcrypto error, passed as text to no_randomness.
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return std::unexpected(CryptoError::no_randomness(buf));
  }
  return r;
}

std::expected<std::string, std::string> encrypt_blocks(const CallbackCrypto::Key& key,
                                                       std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string out(plain.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Padding is off, so a plain of, say, 40 bytes makes EVP_EncryptFinal_ex fail and comes back as
  // the whole-blocks error.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), key.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + n1, &n2) != 1) {
    return std::unexpected(std::string("plaintext is not a whole number of AES blocks"));
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return base64_encode(out);
}

std::string seal(const CallbackCrypto::Key& key, const Random16& random, std::string_view message,
                 std::string_view receive_id) {
  std::string frame(reinterpret_cast<const char*>(random.data()), random.size());
  // The length is written big-endian one byte at a time, e.g. 300 gives 00 00 01 2C.
  const auto len = static_cast<std::uint32_t>(message.size());
  frame += static_cast<char>((len >> 24) & 0xFF);
  frame += static_cast<char>((len >> 16) & 0xFF);
  frame += static_cast<char>((len >> 8) & 0xFF);
  frame += static_cast<char>(len & 0xFF);
  frame += message;
  frame += receive_id;
  // The pad is always 1..32, never 0. A 43-byte frame gets 21 bytes of value 21, and a 64-byte
  // frame gets a whole extra 32-byte block, so decrypt always finds a padding byte.
  const std::size_t pad = 32 - frame.size() % 32;
  frame.append(pad, static_cast<char>(pad));
  auto sealed = encrypt_blocks(key, frame);  // whole blocks by construction
  return sealed ? *sealed : std::string();
}

}  // namespace comms_adapter::wecom
