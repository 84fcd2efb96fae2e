// The marketplace's API below /api: the endpoint table, which endpoint a path names, and the checks
// (agent token, rate limit, scope, identifier) a request passes before its handler runs.
#pragma once

#include "answer.hpp"
#include "marketplace.hpp"
#include "rate_limit.hpp"
#include "request_body.hpp"

#include <kestrova/httpd.hpp>

#include <string>
#include <string_view>

namespace kestrova::sandbox {

/// Where the marketplace's API lives on the server.
inline constexpr std::string_view API_PREFIX = "/api";

using Handler = Answer (Marketplace::*)(const Call&);

/// One endpoint. "{}" in the pattern is the identifier segment, named `id_name` in errors.
struct Route {
  std::string_view method;
  std::string_view pattern;
  std::string_view scope;
  std::string_view id_name;
  Handler handler;
};

/// What a method and a path (below API_PREFIX) name: the endpoint and its identifier segment's text,
/// or no endpoint and the methods the path takes ("GET, POST"; empty when the path names none).
struct RouteMatch {
  const Route* route = nullptr;
  std::string_view id_text;
  std::string allowed;
};

[[nodiscard]] RouteMatch match_route(std::string_view method, std::string_view path);

/// The answer to a request with `head` whose decoded `path` is outside /__sandbox: 404 outside
/// /api/, else the health check or the endpoint's handler once the request passed the checks.
[[nodiscard]] Answer answer_api(Marketplace& market, RateLimiter& limiter, const httpd::RequestHead& head,
                                Received received, std::string_view path);

}  // namespace kestrova::sandbox
