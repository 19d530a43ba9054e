// TLS is verified: a server with a self-signed certificate on loopback is
// refused before any request reaches it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <thread>

#include "fake_wecom.hpp"
#include "wecom/app.hpp"

namespace ca = comms_adapter;

namespace {

// Deleters let unique_ptr free these OpenSSL objects with their own free functions.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

// A fresh key and a certificate for 127.0.0.1 that nobody signed but itself.
std::pair<std::unique_ptr<EVP_PKEY, KeyFree>, std::unique_ptr<X509, CertFree>> self_signed() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertFree> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return {std::move(key), std::move(cert)};
}

}  // namespace

TEST(AppChannel, RefusesAServerItCannotVerify) {
  auto [key, cert] = self_signed();
  ASSERT_TRUE(key && cert);
  httplib::SSLServer server(cert.get(), key.get());
  ASSERT_TRUE(server.is_valid());
  // Counts requests that reach the handler. A failed handshake means none ever arrive.
  int requests = 0;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(R"({"errcode":0,"access_token":"t"})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread loop = e2e::serve_in_background(server);

  // The channel checks the server certificate, so the token fetch fails during the TLS handshake.
  ca::wecom::AppChannel ch("ww-corp", 1, "secret", "https://127.0.0.1:" + std::to_string(port));
  const auto t = ch.token().get();
  // The server is stopped and joined before any ASSERT, so a failing assertion cannot leave its
  // thread running.
  server.stop();
  loop.join();

  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), ca::Error::Kind::transport);
  EXPECT_TRUE(t.error().message().starts_with("gettoken: SSL certificate problem"))
      << t.error().message();
  // The secret travels in the gettoken query, yet it must not appear in the error text.
  EXPECT_EQ(t.error().message().find("secret"), std::string::npos);
  EXPECT_EQ(requests, 0);
}
