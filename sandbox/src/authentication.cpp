// Credentials, the admin token and the 401 answers.
#include "authentication.hpp"

#include <openssl/sha.h>

namespace kestrova::sandbox {
namespace {

std::string digest(std::string_view text) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace

std::optional<std::string_view> credentials(const httpd::RequestHead& head, std::string_view scheme) {
  const auto authorization = head.header("Authorization");
  if (!authorization) return std::nullopt;
  return httpd::credentials(*authorization, scheme);
}

AdminSecret::AdminSecret(std::string_view token) : digest_(digest(token)) {}

// Compares digests, so the comparison takes as long whatever the length of the given token.
bool AdminSecret::admits(std::string_view given) const {
  return httpd::equal_in_constant_time(digest(given), digest_);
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
