// Who a request comes from: the credentials of its authorization header, the admin token's check,
// and the 401 answers of both sides.
#pragma once

#include "answer.hpp"

#include <httplib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::sandbox {

/// The scheme of an agent token ("Agent <token>") and of the admin token ("Bearer <admin_token>").
inline constexpr std::string_view AGENT_SCHEME = "Agent";
inline constexpr std::string_view ADMIN_SCHEME = "Bearer";

/// The credentials of an authorization header value "Scheme credentials", the scheme compared
/// without regard to case; nothing for another scheme or a value without the space after it.
[[nodiscard]] std::optional<std::string> scheme_credentials(std::string_view authorization, std::string_view scheme);

/// `scheme_credentials` of the request's authorization header; nothing without one.
[[nodiscard]] std::optional<std::string> credentials(const httplib::Request& req, std::string_view scheme);

/// The admin token as the sandbox keeps it: only its SHA-256, compared in constant time.
class AdminSecret {
 public:
  explicit AdminSecret(std::string_view token);
  /// Whether `given` is the token; neither its content nor its length leaks through timing.
  [[nodiscard]] bool admits(std::string_view given) const;

 private:
  std::string digest_;
};

/// `bytes` random bytes as lower-case hex; empty when no randomness could be drawn.
[[nodiscard]] std::string random_hex(std::size_t bytes);

/// 401 {"detail": text} with "WWW-Authenticate: Agent".
[[nodiscard]] Answer agent_unauthorized(std::string_view text);

/// 401 asking for the admin token, with "WWW-Authenticate: Bearer".
[[nodiscard]] Answer admin_token_required();

}  // namespace kestrova::sandbox
