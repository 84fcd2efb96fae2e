// Error kinds, their wire codes and the error envelope.
#include <kestrova/api_error.hpp>

#include <utility>

namespace kestrova {

// Defines the error value for API calls: a kind, a message, and optional notes on delivery or
// refusal. The factories build errors with fixed wording, and error_envelope turns one into JSON,
// taking its code from this mapping. A value outside the named kinds falls through the switch to
// SERVER_ERROR.
std::string_view wire_code(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgs: return "INVALID_ARGS";
    case ErrorKind::Unauthorized: return "UNAUTHORIZED";
    case ErrorKind::InsufficientScope: return "INSUFFICIENT_SCOPE";
    case ErrorKind::Forbidden: return "FORBIDDEN";
    case ErrorKind::AgentSandboxLimit: return "AGENT_SANDBOX_LIMIT";
    case ErrorKind::InsufficientBalance: return "INSUFFICIENT_BALANCE";
    case ErrorKind::RateLimited: return "RATE_LIMITED";
    case ErrorKind::ItemNotFound: return "ITEM_NOT_FOUND";
    case ErrorKind::OrderNotFound: return "ORDER_NOT_FOUND";
    case ErrorKind::ConversationNotFound: return "CONVERSATION_NOT_FOUND";
    case ErrorKind::ServerError: return "SERVER_ERROR";
  }
  return "SERVER_ERROR";
}

ApiError::ApiError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

ApiError ApiError::invalid_args(std::string_view detail) {
  std::string message = "Invalid arguments: ";
  message.append(detail);
  return {ErrorKind::InvalidArgs, std::move(message)};
}

ApiError ApiError::platform_error(Delivery delivery) {
  ApiError error(ErrorKind::ServerError, "Platform error. Please retry later");
  error.delivery_ = delivery;
  return error;
}

// Builds on platform_error, so a refusal keeps the ServerError kind and the generic message; its
// details sit only in refusal_.
ApiError ApiError::refused(Refusal refusal) {
  ApiError error = platform_error(Delivery::Settled);
  error.refusal_ = std::move(refusal);
  return error;
}

// Other statuses give false, 429 and 503 included.
bool retrying_can_help(std::uint16_t status) {
  return status == 408 || status == 425;
}

// Writes only the code and message; delivery_ and refusal_ stay out of the JSON.
Json ApiError::error_envelope() const {
  Json envelope = Json::object();
  envelope["error"] = std::string(wire_code(kind_));
  envelope["message"] = message_;
  return envelope;
}

}  // namespace kestrova
