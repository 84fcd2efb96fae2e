// The decision between a result and an error for every HTTP response.
#pragma once

#include <kestrova/http.hpp>
#include <kestrova/json.hpp>
#include <kestrova/result.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrova {

/// A 2xx status gives the body decoded as exactly one JSON value (ServerError when it is empty or
/// not JSON, its delivery Unknown); any other status gives map_http_error.
[[nodiscard]] Result<Json> decide_outcome(std::uint16_t status, const std::vector<HttpHeader>& headers,
                                          std::string_view body, ErrorKind not_found_kind);

/// The error of a non-2xx response: 401 Unauthorized; 403 by its "detail" (InsufficientScope,
/// AgentSandboxLimit or Forbidden); 404 the given not-found kind; 422 InvalidArgs with the detail;
/// 429 RateLimited with Retry-After; anything else ServerError, whose delivery is Unknown for a 5xx
/// and which keeps a 4xx status and its "detail" as its Refusal.
[[nodiscard]] ApiError map_http_error(std::uint16_t status, const std::vector<HttpHeader>& headers,
                                      std::string_view body, ErrorKind not_found_kind);

}  // namespace kestrova
