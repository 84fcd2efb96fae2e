// Error kinds, their wire codes and exit statuses, and the error envelope.
#include <kestrova/api_error.hpp>

#include <utility>

namespace kestrova {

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

// Not the kind's number plus one: Forbidden is 9, and the three not-found kinds share 7.
int exit_status(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgs: return 1;
    case ErrorKind::Unauthorized: return 2;
    case ErrorKind::InsufficientScope: return 3;
    case ErrorKind::Forbidden: return 9;
    case ErrorKind::AgentSandboxLimit: return 4;
    case ErrorKind::InsufficientBalance: return 5;
    case ErrorKind::RateLimited: return 6;
    case ErrorKind::ItemNotFound: return 7;
    case ErrorKind::OrderNotFound: return 7;
    case ErrorKind::ConversationNotFound: return 7;
    case ErrorKind::ServerError: return 8;
  }
  return 8;
}

ApiError::ApiError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

ApiError ApiError::invalid_args(std::string_view detail) {
  std::string message = "Invalid arguments: ";
  message.append(detail);
  return {ErrorKind::InvalidArgs, std::move(message)};
}

ApiError ApiError::platform_error() { return {ErrorKind::ServerError, "Platform error. Please retry later"}; }

Json ApiError::error_envelope() const {
  Json envelope = Json::object();
  envelope["error"] = std::string(wire_code(kind_));
  envelope["message"] = message_;
  return envelope;
}

}  // namespace kestrova
