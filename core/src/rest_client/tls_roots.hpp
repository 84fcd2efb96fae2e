// Hands the roots built into the program to OpenSSL, decoding only those a verification needs.
#pragma once

#include <openssl/types.h>

namespace kestrova {

/// Makes the certificate store of `ctx` find its trust anchors among trusted_roots(): a lookup
/// that decodes a root only when the verifier asks for its subject name. False when OpenSSL
/// could not install the lookup (out of memory).
[[nodiscard]] bool trust_built_in_roots(SSL_CTX* ctx);

}  // namespace kestrova
