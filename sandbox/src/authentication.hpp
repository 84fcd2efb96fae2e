// Who a request comes from: the credentials of its authorization header, the admin token's check,
// and the 401 answers of both sides.
#pragma once

#include "answer.hpp"

#include <kestrova/httpd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::sandbox {

/// The scheme of an agent token ("Agent <token>") and of the admin token ("Bearer <admin_token>").
inline constexpr std::string_view AGENT_SCHEME = "Agent";
inline constexpr std::string_view ADMIN_SCHEME = "Bearer";

/// The credentials of the request's authorization header under `scheme` (httpd::credentials);
/// nothing without that header or under another scheme.
[[nodiscard]] std::optional<std::string_view> credentials(const httpd::RequestHead& head, std::string_view scheme);

/// The admin token as the sandbox keeps it: only its SHA-256, compared in constant time.
class AdminSecret {
 public:
  explicit AdminSecret(std::string_view token);
  /// Whether `given` is the token; neither its content nor its length leaks through timing.
  [[nodiscard]] bool admits(std::string_view given) const;

 private:
  std::string digest_;
};

/// 401 {"detail": text} with "WWW-Authenticate: Agent".
[[nodiscard]] Answer agent_unauthorized(std::string_view text);

/// 401 asking for the admin token, with "WWW-Authenticate: Bearer".
[[nodiscard]] Answer admin_token_required();

}  // namespace kestrova::sandbox
