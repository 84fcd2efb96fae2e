// The one error type of the system: a kind from a closed set and a finished message.
#pragma once

#include <kestrova/json.hpp>

#include <string>
#include <string_view>

namespace kestrova {

/// Error kinds; the order is fixed (it numbers the wire-code and exit-status tables).
enum class ErrorKind {
  InvalidArgs,
  Unauthorized,
  InsufficientScope,
  Forbidden,
  AgentSandboxLimit,
  InsufficientBalance,
  RateLimited,
  ItemNotFound,
  OrderNotFound,
  ConversationNotFound,
  ServerError,
};

/// The upper-case code agents branch on ("INVALID_ARGS", ...).
[[nodiscard]] std::string_view wire_code(ErrorKind kind);

/// A kind and a message that is complete when made; never prefixed or wrapped later.
class ApiError {
 public:
  ApiError(ErrorKind kind, std::string message);

  /// InvalidArgs with "Invalid arguments: " followed by `detail` exactly as given.
  [[nodiscard]] static ApiError invalid_args(std::string_view detail);
  /// ServerError with "Platform error. Please retry later"; the cause is never shown.
  [[nodiscard]] static ApiError platform_error();

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }

  /// {"error": wire code, "message": message}.
  [[nodiscard]] Json error_envelope() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
};

}  // namespace kestrova
