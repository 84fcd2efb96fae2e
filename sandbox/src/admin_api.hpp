// The admin routes a person watching a rehearsal needs beside reset, faults, requests and ledger:
// overviews of orders and wallets, the review of held payments, and what the request log says about
// each call in an agent's terms.
#pragma once

#include "answer.hpp"
#include "marketplace.hpp"

#include <kestrova/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::sandbox {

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
/// "latency_ms", and for a failed call below /api/ the "error" and "message" that kestrova shows for it.
void describe_call(Json& entry, Marketplace& market, const std::optional<std::string>& agent_token,
                   const Outcome& outcome, std::int64_t latency_ms);

}  // namespace kestrova::sandbox
