// The decision between a result and an error for every HTTP response, and the service's refusals
// turned into the error kinds and messages agents act on.
#include <kestrova/outcome.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace kestrova {
namespace {

constexpr std::string_view UNAUTHORIZED_MESSAGE = "Agent token invalid or expired";
constexpr std::string_view PERMISSION_DENIED_PREFIX = "Permission denied: ";
constexpr std::string_view FORBIDDEN_REASON = "forbidden";
constexpr std::string_view SCOPE_PREFIX = "Insufficient permissions. Required scope: ";
constexpr std::string_view UNKNOWN_SCOPE = "unknown";
constexpr std::string_view SCOPE_SEPARATOR = ", ";
constexpr std::string_view SANDBOX_PREFIX = "Agent sandbox limit exceeded (limit: ";
constexpr std::string_view SANDBOX_SUFFIX = ")";
constexpr std::string_view UNKNOWN_LIMIT = "unknown";
constexpr std::string_view VALIDATION_ERROR_DETAIL = "validation error";
constexpr std::string_view RATE_LIMITED_PREFIX = "Rate limited. Retry after ";
constexpr std::string_view RATE_LIMITED_SUFFIX = " seconds";
constexpr std::string_view DEFAULT_RETRY_SECS = "60";
constexpr std::string_view RETRY_AFTER_HEADER = "Retry-After";

std::string concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string text;
  text.reserve(a.size() + b.size() + c.size());
  text.append(a).append(b).append(c);
  return text;
}

// A string's characters without quotes; any other value's compact JSON text.
std::string plain_text(const Json& value) {
  return value.is_string() ? value.get_ref<const std::string&>() : write_json(value);
}

// The "detail" member of a JSON object body, or nothing when the body is not such an object.
std::optional<Json> detail_of(std::string_view body) {
  auto document = read_json(body);
  if (!document || !document->is_object()) return std::nullopt;
  const auto found = document->find("detail");
  if (found == document->end()) return std::nullopt;
  return std::move(*found);
}

bool is_string_equal(const Json& object, std::string_view key, std::string_view expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

ApiError forbidden(std::string_view reason) {
  return {ErrorKind::Forbidden, concat(PERMISSION_DENIED_PREFIX, reason)};
}

// "required" may be a list of scopes, one scope, or something odd that is shown as JSON; a list's
// non-string elements are skipped, and its strings are joined whatever they hold (["", ""] gives
// ", "): only a text that ends up empty says "unknown".
std::string required_scope(const Json& detail) {
  const auto found = detail.find("required");
  if (found == detail.end()) return std::string(UNKNOWN_SCOPE);
  std::string scope;
  if (found->is_array()) {
    bool first = true;
    for (const auto& element : *found) {
      if (!element.is_string()) continue;
      if (!first) scope += SCOPE_SEPARATOR;
      first = false;
      scope += element.get_ref<const std::string&>();
    }
  } else {
    scope = plain_text(*found);
  }
  return scope.empty() ? std::string(UNKNOWN_SCOPE) : scope;
}

// The first of "message", "code" and "error" that is present decides, even when it is not a string.
std::string_view generic_reason(const Json& detail) {
  for (const std::string_view key : {"message", "code", "error"}) {
    const auto found = detail.find(key);
    if (found == detail.end()) continue;
    return found->is_string() ? std::string_view(found->get_ref<const std::string&>()) : FORBIDDEN_REASON;
  }
  return FORBIDDEN_REASON;
}

ApiError forbidden_error(std::string_view body) {
  const auto detail = detail_of(body);
  if (!detail) return forbidden(FORBIDDEN_REASON);
  if (detail->is_string()) {
    const auto& text = detail->get_ref<const std::string&>();
    return forbidden(text.empty() ? FORBIDDEN_REASON : std::string_view(text));
  }
  if (!detail->is_object()) return forbidden(FORBIDDEN_REASON);
  if (is_string_equal(*detail, "error", "insufficient_scope")) {
    return {ErrorKind::InsufficientScope, concat(SCOPE_PREFIX, required_scope(*detail))};
  }
  if (is_string_equal(*detail, "error", "agent_sandbox_limit") || is_string_equal(*detail, "error", "sandbox_limit")) {
    const auto limit = detail->find("limit");
    const std::string limit_text = limit == detail->end() ? std::string(UNKNOWN_LIMIT) : plain_text(*limit);
    return {ErrorKind::AgentSandboxLimit, concat(SANDBOX_PREFIX, limit_text, SANDBOX_SUFFIX)};
  }
  return forbidden(generic_reason(*detail));
}

ApiError validation_error(std::string_view body) {
  const auto detail = detail_of(body);
  if (!detail) return ApiError::invalid_args(VALIDATION_ERROR_DETAIL);
  return ApiError::invalid_args(plain_text(*detail));
}

ApiError not_found_error(ErrorKind not_found_kind) {
  if (not_found_kind == ErrorKind::OrderNotFound) return {ErrorKind::OrderNotFound, "Order not found"};
  if (not_found_kind == ErrorKind::ConversationNotFound) {
    return {ErrorKind::ConversationNotFound, "Conversation not found"};
  }
  return {ErrorKind::ItemNotFound, "Item not found or delisted"};
}

// Retry-After is copied verbatim (a delay or an HTTP date alike) so agents see the server's
// wording; only a value with bytes that cannot stand in a header line falls back to the default.
ApiError rate_limited_error(const std::vector<HttpHeader>& headers) {
  const auto retry_after = find_header(headers, RETRY_AFTER_HEADER);
  const bool printable = retry_after && std::ranges::all_of(*retry_after, [](char c) {
                           const auto byte = static_cast<unsigned char>(c);
                           return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
                         });
  return {ErrorKind::RateLimited,
          concat(RATE_LIMITED_PREFIX, printable ? *retry_after : DEFAULT_RETRY_SECS, RATE_LIMITED_SUFFIX)};
}

// The status and, when small enough to show, the "detail" of a 4xx refusal.
Refusal refusal_of(std::uint16_t status, std::string_view body) {
  Refusal refusal{status, detail_of(body)};
  if (refusal.detail && write_json(*refusal.detail).size() > MAX_REFUSAL_DETAIL_BYTES) refusal.detail.reset();
  return refusal;
}

}  // namespace

Result<Json> decide_outcome(std::uint16_t status, const std::vector<HttpHeader>& headers, std::string_view body,
                            ErrorKind not_found_kind) {
  if (status < 200 || status > 299) return std::unexpected(map_http_error(status, headers, body, not_found_kind));
  auto value = read_json(body);
  // The marketplace did what was asked, but what came of it cannot be read.
  if (!value) return std::unexpected(ApiError::platform_error(Delivery::Unknown));
  return std::move(*value);
}

ApiError map_http_error(std::uint16_t status, const std::vector<HttpHeader>& headers, std::string_view body,
                        ErrorKind not_found_kind) {
  switch (status) {
    case 401: return {ErrorKind::Unauthorized, std::string(UNAUTHORIZED_MESSAGE)};
    case 403: return forbidden_error(body);
    case 404: return not_found_error(not_found_kind);
    case 422: return validation_error(body);
    case 429: return rate_limited_error(headers);
    // A server error may come after the marketplace carried the request out in part or whole;
    // any other status is its refusal, which a 4xx explains.
    default:
      if (status >= 500) return ApiError::platform_error(Delivery::Unknown);
      if (status >= 400) return ApiError::refused(refusal_of(status, body));
      return ApiError::platform_error(Delivery::Settled);
  }
}

}  // namespace kestrova
