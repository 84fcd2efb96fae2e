// The public root table as the shipped program links it, through the lazy store lookup: every
// root is found by its subject name and verifies as a trust anchor; the test CA is not there.
#include <kestrova/trusted_roots.hpp>

#include "rest_client/tls_roots.hpp"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

namespace kestrova {
namespace {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct StoreCtxDeleter {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};

X509Ptr decode(const TrustedRoot& root) {
  const unsigned char* der = root.der.data();
  return X509Ptr(d2i_X509(nullptr, &der, static_cast<long>(root.der.size())));
}

// Verifies `cert` with nothing but the built-in roots behind a fresh TLS context's store.
int verify(X509* cert) {
  const std::unique_ptr<SSL_CTX, SslCtxDeleter> tls(SSL_CTX_new(TLS_client_method()));
  if (!tls || !trust_built_in_roots(tls.get())) return -1;
  const std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), SSL_CTX_get_cert_store(tls.get()), cert, nullptr) != 1) return -1;
  // Some public roots expire before the program is rebuilt; their expiry is not under test here.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(TrustedRoots, EveryPublicRootIsFoundByItsSubjectName) {
  ASSERT_FALSE(trusted_roots().empty());
  for (const TrustedRoot& root : trusted_roots()) {
    const X509Ptr cert = decode(root);
    ASSERT_TRUE(cert);
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    char name[512];
    SCOPED_TRACE(X509_NAME_oneline(subject, name, sizeof name));
    EXPECT_EQ(root.subject_hash, X509_NAME_hash_ex(subject, nullptr, nullptr, nullptr));
    EXPECT_EQ(verify(cert.get()), X509_V_OK);
  }
}

TEST(TrustedRoots, ThePublicSetLeavesOutTheTestCa) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> file(
      BIO_new_file(KESTROVA_SOURCE_DIR "/tests/support/tls/ca.crt", "r"), &BIO_free);
  ASSERT_TRUE(file);
  const X509Ptr test_ca(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(test_ca);
  EXPECT_EQ(verify(test_ca.get()), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
}

}  // namespace
}  // namespace kestrova
