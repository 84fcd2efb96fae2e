// The lazy certificate-store lookup over the built-in roots. Decoding the whole table up front
// would cost every HTTPS call about as much as the call itself; a verification needs one root.
#include "rest_client/tls_roots.hpp"

#include <kestrova/trusted_roots.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace kestrova {
namespace {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct LookupMethodDeleter {
  void operator()(X509_LOOKUP_METHOD* method) const { X509_LOOKUP_meth_free(method); }
};

// Finds the built-in roots named `name` and adds them to the store: the verifier looks in the
// store's cache before asking lookups, and some of its searches read only the cache. Like
// OpenSSL's own directory lookup, `ret` gets a borrowed pointer to the first match: the caller
// takes its own reference and never releases `ret`, while the store keeps the certificate alive.
int find_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || name == nullptr || store == nullptr) return 0;
  int hashed = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
  if (hashed == 0) return 0;
  bool found = false;
  for (const TrustedRoot& root : trusted_roots()) {
    if (root.subject_hash != hash) continue;
    const unsigned char* der = root.der.data();
    const std::unique_ptr<X509, X509Deleter> cert(d2i_X509(nullptr, &der, static_cast<long>(root.der.size())));
    // Different names can share a hash: only an equal name counts.
    if (!cert || X509_NAME_cmp(X509_get_subject_name(cert.get()), name) != 0) continue;
    if (X509_STORE_add_cert(store, cert.get()) != 1 || found) continue;
    if (X509_OBJECT_set1_X509(ret, cert.get()) == 1) {
      X509_free(cert.get());  // the reference set1 took: `ret` borrows the store's
      found = true;
    }
  }
  return found ? 1 : 0;
}

X509_LOOKUP_METHOD* built_in_roots_method() {
  static const std::unique_ptr<X509_LOOKUP_METHOD, LookupMethodDeleter> method = [] {
    std::unique_ptr<X509_LOOKUP_METHOD, LookupMethodDeleter> made(X509_LOOKUP_meth_new("kestrova built-in roots"));
    if (made && X509_LOOKUP_meth_set_get_by_subject(made.get(), find_by_subject) != 1) made.reset();
    return made;
  }();
  return method.get();
}

}  // namespace

bool trust_built_in_roots(SSL_CTX* ctx) {
  X509_LOOKUP_METHOD* method = built_in_roots_method();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  return method != nullptr && store != nullptr && X509_STORE_add_lookup(store, method) != nullptr;
}

}  // namespace kestrova
