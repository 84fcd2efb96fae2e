// The root certificates built into the program, as a table that TLS verification searches lazily.
#pragma once

#include <cstdint>
#include <span>

namespace kestrova {

/// One built-in root certificate: the OpenSSL hash of its subject name (what X509_NAME_hash_ex
/// gives) and its DER encoding.
struct TrustedRoot {
  std::uint32_t subject_hash;
  std::span<const unsigned char> der;
};

/// Every root certificate this program trusts. Defined by the roots library the program links:
/// `kestrova_roots` (the public set) or `kestrova_roots_testca` (the public set and the test CA,
/// for test builds only). Generated at build time.
[[nodiscard]] std::span<const TrustedRoot> trusted_roots();

}  // namespace kestrova
