// Which server certificates may name their host: only through a subject alternative name.
#pragma once

#include <openssl/types.h>

namespace kestrova {

/// Makes every handshake on `ctx` refuse a server whose certificate names no host in a subject
/// alternative name (a DNS name or an IP address), as current practice and every browser do: a
/// host written only in the subject's common name is no longer read, so it matches nothing. Keeps
/// the verification mode libcurl chose; call after it has set it.
void require_subject_alt_name(SSL_CTX* ctx);

}  // namespace kestrova
