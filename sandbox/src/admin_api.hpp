// The admin API below /__sandbox, behind the admin token: reset, faults, the request log, the ledger,
// overviews of orders and wallets, the review of held payments, and what the request log says about
// each call in an agent's terms.
#pragma once

#include "answer.hpp"
#include "authentication.hpp"
#include "faults.hpp"
#include "marketplace.hpp"
#include "rate_limit.hpp"
#include "request_log.hpp"

#include <kestrova/httpd.hpp>
#include <kestrova/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::sandbox {

/// Where the admin API (and the dashboard) lives on the server.
inline constexpr std::string_view ADMIN_PREFIX = "/__sandbox";

/// The rehearsal's controls beside the marketplace: what the admin API lists, clears and resets.
struct Rehearsal {
  FaultBook faults;
  RequestLog log;
  RateLimiter limiter;
};

/// The answer to an admin request with `head` and `body`, `path` below ADMIN_PREFIX: 401 without
/// the admin token, else POST /reset, GET|POST|DELETE /faults, GET|DELETE /requests (GET takes
/// "limit" and "view": "full" or "summary"), GET /ledger, then `overview_route`.
[[nodiscard]] Answer answer_admin(Marketplace& market, Rehearsal& rehearsal, const AdminSecret& secret,
                                  const httpd::RequestHead& head, const std::string& body, std::string_view path);

/// Orders shown by GET /__sandbox/orders.
inline constexpr std::size_t ORDERS_SHOWN = 100;

/// Answers GET /orders, GET /wallets and POST /orders/{id}/review (paths below /__sandbox), once the
/// admin token was checked; nothing for any other path.
[[nodiscard]] std::optional<Answer> overview_route(Marketplace& market, std::string_view method, std::string_view path,
                                                   const std::string& body);

/// What an agent saw of one call: the marketplace's answer or an injected fault's.
struct Outcome {
  int status = 200;
  const std::vector<std::pair<std::string, std::string>>& headers;
  const std::string& body;
  bool cut_short = false;  ///< the connection closed mid-body
};

/// Adds to a request-log entry the calling agent's name (null when the token is missing or unknown),
/// "latency_ms", and for a failed call below /api/ the "error" and "message" (cut at
/// LOGGED_TEXT_BYTES) that kestrova shows for it.
void describe_call(Json& entry, Marketplace& market, std::optional<std::string_view> agent_token,
                   const Outcome& outcome, std::int64_t latency_ms);

}  // namespace kestrova::sandbox
