// Dashboard overviews, payment reviews and the request log's agent view.
#include "admin_api.hpp"

#include "money.hpp"

#include <kestrova/api_error.hpp>
#include <kestrova/outcome.hpp>

namespace kestrova::sandbox {
namespace {

// Only the marketplace's own paths are calls an agent's tool makes.
constexpr std::string_view API_PATH = "/api/";
constexpr std::string_view REVIEW_SUFFIX = "/review";
constexpr std::string_view ORDERS_PREFIX = "/orders/";

Answer method_not_allowed(std::string_view allowed) {
  Answer answer = detail_text(405, "Method Not Allowed");
  answer.headers.emplace_back("Allow", std::string(allowed));
  return answer;
}

// The not-found error the client reports depends on what the path names.
ErrorKind not_found_kind(std::string_view path) {
  if (path.find("/orders") != std::string_view::npos) return ErrorKind::OrderNotFound;
  if (path.find("/conversations") != std::string_view::npos) return ErrorKind::ConversationNotFound;
  return ErrorKind::ItemNotFound;
}

}  // namespace

std::optional<Answer> overview_route(Marketplace& market, std::string_view method, std::string_view path,
                                     const std::string& body) {
  if (path == "/orders") {
    if (method != "GET") return method_not_allowed("GET");
    return market.orders_overview(ORDERS_SHOWN);
  }
  if (path == "/wallets") {
    if (method != "GET") return method_not_allowed("GET");
    return market.wallets_overview();
  }
  if (path.starts_with(ORDERS_PREFIX) && path.ends_with(REVIEW_SUFFIX) &&
      path.size() > ORDERS_PREFIX.size() + REVIEW_SUFFIX.size()) {
    const std::string_view id_text =
        path.substr(ORDERS_PREFIX.size(), path.size() - ORDERS_PREFIX.size() - REVIEW_SUFFIX.size());
    if (id_text.find('/') != std::string_view::npos) return std::nullopt;
    if (method != "POST") return method_not_allowed("POST");
    const auto id = parse_integer(id_text);
    if (!id) return invalid(Json::array({"path", "order_id"}), "value is not a valid integer", "type_error.integer");
    return market.review_order(*id, body);
  }
  return std::nullopt;
}

void describe_call(Json& entry, Marketplace& market, const std::optional<std::string>& agent_token,
                   const Outcome& outcome, std::int64_t latency_ms) {
  Json agent = nullptr;
  if (agent_token) {
    if (auto caller = market.authenticate(*agent_token); caller && *caller) agent = (*caller)->agent;
  }
  entry["agent"] = std::move(agent);
  entry["latency_ms"] = latency_ms;
  std::optional<ApiError> error;
  if (outcome.cut_short) {
    error = ApiError::platform_error();
  } else if ((outcome.status < 200 || outcome.status > 299) && entry.value("path", "").starts_with(API_PATH)) {
    std::vector<HttpHeader> headers;
    for (const auto& [name, value] : outcome.headers) headers.push_back(HttpHeader{name, value});
    const std::string path = entry["path"].get<std::string>();
    error = map_http_error(static_cast<std::uint16_t>(outcome.status), headers, outcome.body, not_found_kind(path));
  }
  if (error) {
    entry["error"] = std::string(wire_code(error->kind()));
    entry["message"] = error->message();
  }
}

}  // namespace kestrova::sandbox
