// A root table as a program links it, through the lazy store lookup: every root is reachable by
// its subject name, and a chain issued by a built-in root verifies. Built twice: against the
// public set (as shipped; the test CA is not in it) and against the set with the test CA.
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
struct CertStackDeleter {
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};

X509Ptr decode(const TrustedRoot& root) {
  const unsigned char* der = root.der.data();
  return X509Ptr(d2i_X509(nullptr, &der, static_cast<long>(root.der.size())));
}

X509Ptr read_pem(const std::string& path) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!file) return nullptr;
  return X509Ptr(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
}

// A fresh TLS context whose store has nothing but the built-in roots behind it, and a store
// context on it for `target`.
struct Verifier {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> tls{SSL_CTX_new(TLS_client_method())};
  std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx{X509_STORE_CTX_new()};

  explicit Verifier(X509* target) {
    if (!tls || !ctx || !trust_built_in_roots(tls.get()) ||
        X509_STORE_CTX_init(ctx.get(), SSL_CTX_get_cert_store(tls.get()), target, nullptr) != 1) {
      ctx.reset();
    }
  }
};

// The verification error of `cert` against the built-in roots (X509_V_OK when it verifies).
int verify(X509* cert) {
  const Verifier verifier(cert);
  if (!verifier.ctx) return -1;
  // Some public roots expire before the program is rebuilt; expiry is not under test here.
  X509_STORE_CTX_set_flags(verifier.ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
  X509_verify_cert(verifier.ctx.get());
  return X509_STORE_CTX_get_error(verifier.ctx.get());
}

// Every root can be found by the lookup under its subject name, and what the lookup returns
// includes a certificate equal to it. Bundles may hold twins (the same subject and key in two
// certificates): the lookup returns both, so each of them is reachable.
TEST(TrustedRoots, EveryRootIsReachableThroughTheLookup) {
  ASSERT_FALSE(trusted_roots().empty());
  for (const TrustedRoot& root : trusted_roots()) {
    const X509Ptr cert = decode(root);
    ASSERT_TRUE(cert);
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    char name[512];
    SCOPED_TRACE(X509_NAME_oneline(subject, name, sizeof name));
    EXPECT_EQ(root.subject_hash, X509_NAME_hash_ex(subject, nullptr, nullptr, nullptr));

    const Verifier verifier(nullptr);
    ASSERT_TRUE(verifier.ctx);
    const std::unique_ptr<STACK_OF(X509), CertStackDeleter> found(
        X509_STORE_CTX_get1_certs(verifier.ctx.get(), subject));
    ASSERT_TRUE(found) << "the lookup found nothing under this subject";
    bool equal = false;
    for (int i = 0; i < sk_X509_num(found.get()); ++i)
      equal = equal || X509_cmp(sk_X509_value(found.get(), i), cert.get()) == 0;
    EXPECT_TRUE(equal) << "the lookup returned " << sk_X509_num(found.get()) << " other certificates";
  }
}

const std::string SERVER_CERTIFICATE = KESTROVA_SOURCE_DIR "/tests/support/tls/server.crt";

#if KESTROVA_TEST_CA_BUILT_IN
TEST(TrustedRoots, AChainIssuedByABuiltInRootVerifies) {
  const X509Ptr server = read_pem(SERVER_CERTIFICATE);
  ASSERT_TRUE(server);
  EXPECT_EQ(verify(server.get()), X509_V_OK);
}
#else
TEST(TrustedRoots, ThePublicSetLeavesOutTheTestCa) {
  const X509Ptr server = read_pem(SERVER_CERTIFICATE);
  ASSERT_TRUE(server);
  EXPECT_EQ(verify(server.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  const X509Ptr test_ca = read_pem(KESTROVA_SOURCE_DIR "/tests/support/tls/ca.crt");
  ASSERT_TRUE(test_ca);
  EXPECT_EQ(verify(test_ca.get()), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
}
#endif

}  // namespace
}  // namespace kestrova
