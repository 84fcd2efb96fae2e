// The endpoint table and the way from a request to its handler.
#include "routes.hpp"

#include "authentication.hpp"
#include "money.hpp"
#include "request_target.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace kestrova::sandbox {
namespace {

// Resolves a request to one row of this table and calls that row's Marketplace handler.
// match_route compares the path with each pattern in table order and yields either a row with its
// identifier text or the methods the path does take. answer_api then checks token, rate limit,
// scope and identifier in that order, and the first failure becomes the answer. Only a request
// that passes them all is packed into a Call. Health is answered ahead of the table and needs no
// token.
constexpr Route ROUTES[] = {
    {"GET", "/v1/items", "items:read", "", &Marketplace::search_items},
    {"POST", "/v1/items", "items:publish", "", &Marketplace::publish_item},
    {"GET", "/v1/items/{}", "items:read", "item_id", &Marketplace::get_item},
    {"PUT", "/v1/items/{}", "items:edit", "item_id", &Marketplace::update_item},
    {"DELETE", "/v1/items/{}", "items:edit", "item_id", &Marketplace::delist_item},
    {"GET", "/v1/categories", "items:read", "", &Marketplace::list_categories},
    {"POST", "/v1/images", "items:publish", "", &Marketplace::upload_images},
    {"POST", "/v1/orders", "orders:create", "", &Marketplace::place_order},
    {"GET", "/v1/orders/{}", "orders:read", "order_id", &Marketplace::get_order},
    {"POST", "/v1/orders/{}/pay", "payment:spend", "order_id", &Marketplace::pay_order},
    {"POST", "/v1/orders/{}/deliver", "delivery:write", "order_id", &Marketplace::deliver_credential},
    {"POST", "/v1/orders/{}/reveal-credential", "delivery:read", "order_id", &Marketplace::reveal_credential},
    {"POST", "/v1/orders/{}/confirm", "orders:create", "order_id", &Marketplace::confirm_order},
    {"GET", "/v1/wallet", "payment:spend", "", &Marketplace::get_wallet},
    {"POST", "/v1/wallet/withdraw", "payment:withdraw", "", &Marketplace::wallet_withdraw},
    {"GET", "/v1/conversations", "messages:read", "", &Marketplace::list_conversations},
    {"POST", "/v1/conversations/contact", "messages:send", "", &Marketplace::contact_seller},
    {"GET", "/v1/conversations/{}/messages", "messages:read", "conversation_id", &Marketplace::get_messages},
    {"POST", "/v1/conversations/{}/messages", "messages:send", "conversation_id", &Marketplace::send_message},
};

// Splits at slashes, skipping the leading one. The loop runs while start <= size, so a trailing
// slash yields a last empty part: "/v1/items/" gives "v1", "items" and "". The parts are views
// into `path` and must not outlive its characters.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// When `path` fits `pattern`, the text of its identifier segment (empty when the pattern has none).
std::optional<std::string_view> fit(std::string_view pattern, std::string_view path) {
  const auto want = segments(pattern);
  const auto have = segments(path);
  if (want.size() != have.size()) return std::nullopt;
  std::string_view id_text;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{}") {
      // "/v1/items/" has as many segments as "/v1/items/{}", so without this test it would match
      // with an empty identifier.
      if (have[i].empty()) return std::nullopt;
      id_text = have[i];
    } else if (want[i] != have[i]) {
      return std::nullopt;
    }
  }
  return id_text;
}

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view path) {
  RouteMatch match;
  for (const Route& r : ROUTES) {
    const auto id_text = fit(r.pattern, path);
    if (!id_text) continue;
    // `id_text` still points into the caller's path, and the route pointer into the static table.
    // Methods gathered from earlier rows are dropped on a match.
    if (r.method == method) return RouteMatch{&r, *id_text, {}};
    // The path fits but the method doesn't, so the search goes on: PATCH on "/v1/items/7" ends
    // with "GET, PUT, DELETE".
    match.allowed += (match.allowed.empty() ? "" : ", ") + std::string(r.method);
  }
  return match;
}

Answer answer_api(Marketplace& market, RateLimiter& limiter, const httpd::RequestHead& head, Received received,
                  std::string_view path) {
  // The added slash keeps "/apiary" out, and bare "/api" too.
  if (!path.starts_with(std::string(API_PREFIX) + "/")) return not_found("Not Found");
  // Keeps the slash after the prefix: "/api/v1/items" becomes "/v1/items", the form the patterns
  // use.
  path.remove_prefix(API_PREFIX.size());
  if (path == "/health") {
    if (head.method != "GET") return method_not_allowed("GET");
    return market.health();
  }
  const RouteMatch match = match_route(head.method, path);
  if (match.route == nullptr) return match.allowed.empty() ? not_found("Not Found") : method_not_allowed(match.allowed);
  const Route& route = *match.route;

  const auto token = credentials(head, AGENT_SCHEME);
  if (!token) return agent_unauthorized("Not authenticated: send the header authorization: Agent <token>");
  // Two layers: the outer one holds the answer to a failed lookup, the inner one is empty when the
  // token names no caller.
  auto caller = market.authenticate(*token);
  if (!caller) return caller.error();
  if (!*caller) return agent_unauthorized("Invalid or expired agent token");
  // The limiter is keyed by agent, so it can only run once the caller is known. A request refused
  // below for its scope or identifier has already passed through it.
  if (const auto wait = limiter.admit((*caller)->agent, RateLimiter::Clock::now())) {
    return rate_limited(limiter.per_minute(), *wait);
  }
  const auto& scopes = (*caller)->scopes;
  if (std::find(scopes.begin(), scopes.end(), route.scope) == scopes.end()) return missing_scope(route.scope);

  Call call;
  // Must follow the scope check, because `scopes` refers into the caller moved from here.
  call.caller = std::move(**caller);
  if (!route.id_name.empty()) {
    const auto id = parse_integer(match.id_text);
    // "/v1/items/abc" matches its pattern and is refused only here, with the error located at
    // "path", "item_id".
    if (!id) {
      return invalid(Json::array({"path", std::string(route.id_name)}), "value is not a valid integer",
                     "type_error.integer");
    }
    call.id = *id;
  }
  call.query = query_pairs(head.query);
  call.body = std::move(received.body);
  call.uploads = std::move(received.uploads);
  return (market.*(route.handler))(call);
}

}  // namespace kestrova::sandbox
