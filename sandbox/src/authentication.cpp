// Credentials, the admin token and the 401 answers.
#include "authentication.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdio>
#include <vector>

namespace kestrova::sandbox {
namespace {

std::string digest(std::string_view text) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace

std::optional<std::string> scheme_credentials(std::string_view authorization, std::string_view scheme) {
  if (authorization.size() <= scheme.size() || authorization[scheme.size()] != ' ') return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) !=
        std::tolower(static_cast<unsigned char>(scheme[i]))) {
      return std::nullopt;
    }
  }
  return std::string(authorization.substr(scheme.size() + 1));
}

std::optional<std::string> credentials(const httplib::Request& req, std::string_view scheme) {
  if (!req.has_header("Authorization")) return std::nullopt;
  return scheme_credentials(req.get_header_value("Authorization"), scheme);
}

AdminSecret::AdminSecret(std::string_view token) : digest_(digest(token)) {}

// Compares digests, so the comparison takes as long whatever the length of the given token.
bool AdminSecret::admits(std::string_view given) const {
  const std::string d = digest(given);
  return CRYPTO_memcmp(d.data(), digest_.data(), d.size()) == 0;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
  std::string hex;
  for (const unsigned char b : raw) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

Answer agent_unauthorized(std::string_view text) {
  Answer answer = detail_text(401, text);
  answer.headers.emplace_back("WWW-Authenticate", "Agent");
  return answer;
}

Answer admin_token_required() {
  Answer answer = detail_text(401, "Admin token required: authorization: Bearer <admin_token>");
  answer.headers.emplace_back("WWW-Authenticate", "Bearer");
  return answer;
}

}  // namespace kestrova::sandbox
