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

/// What became of the request behind an error, as far as this side can tell. It never changes
/// the message or the envelope; a front end may add advice from it.
enum class Delivery {
  Settled,  ///< the marketplace answered with its decision, or no request was needed
  NotSent,  ///< the request failed before any byte of it left this machine: repeating it is safe
  Unknown,  ///< the request may have reached the marketplace and been carried out, but no usable
            ///< answer came back (a cut or late answer, a 5xx, a success whose body cannot be read)
};

/// A kind and a message that is complete when made; never prefixed or wrapped later.
class ApiError {
 public:
  ApiError(ErrorKind kind, std::string message);

  /// InvalidArgs with "Invalid arguments: " followed by `detail` exactly as given.
  [[nodiscard]] static ApiError invalid_args(std::string_view detail);
  /// ServerError with "Platform error. Please retry later"; the cause is never shown, what became
  /// of the request is kept beside it.
  [[nodiscard]] static ApiError platform_error(Delivery delivery = Delivery::Settled);

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] Delivery delivery() const { return delivery_; }

  /// {"error": wire code, "message": message}.
  [[nodiscard]] Json error_envelope() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  ErrorKind kind_;
  std::string message_;
  Delivery delivery_ = Delivery::Settled;
};

}  // namespace kestrova
