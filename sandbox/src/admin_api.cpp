// The admin routes, dashboard overviews, payment reviews and the request log's agent view.
#include "admin_api.hpp"

#include "money.hpp"
#include "request_target.hpp"
#include "validation.hpp"

#include <kestrova/api_error.hpp>
#include <kestrova/outcome.hpp>

namespace kestrova::sandbox {
namespace {

// Only the marketplace's own paths are calls an agent's tool makes.
constexpr std::string_view API_PATH = "/api/";
constexpr std::string_view REVIEW_SUFFIX = "/review";
constexpr std::string_view ORDERS_PREFIX = "/orders/";

// The not-found error the client reports depends on what the path names.
ErrorKind not_found_kind(std::string_view path) {
  // The first match wins, so a path that holds both "/orders" and "/conversations" counts as a
  // missing order.
  if (path.find("/orders") != std::string_view::npos) return ErrorKind::OrderNotFound;
  if (path.find("/conversations") != std::string_view::npos) return ErrorKind::ConversationNotFound;
  return ErrorKind::ItemNotFound;
}

}  // namespace

Answer answer_admin(Marketplace& market, Rehearsal& rehearsal, const AdminSecret& secret,
                    const httpd::RequestHead& head, const std::string& body, std::string_view path) {
  const auto token = credentials(head, ADMIN_SCHEME);
  // This check comes before any look at the path, so a caller without the token gets 401 even for
  // an unknown path, and overview_route can rely on it having passed.
  if (!token || !secret.admits(*token)) return admin_token_required();
  if (path == "/reset") {
    if (head.method != "POST") return method_not_allowed("POST");
    Answer answer = market.reset();
    // The faults, log and limiter are cleared only once the marketplace has reset; after any other
    // status they stay as they were, so both halves keep matching.
    if (answer.status == 200) {
      rehearsal.faults.clear();
      rehearsal.log.clear();
      rehearsal.limiter.clear();
    }
    return answer;
  }
  if (path == "/faults") {
    if (head.method == "GET") return ok(Json{{"faults", rehearsal.faults.list()}});
    if (head.method == "DELETE") return ok(Json{{"cleared", rehearsal.faults.clear()}});
    if (head.method != "POST") return method_not_allowed("GET, POST, DELETE");
    auto wanted = object_body(body);
    // A body that is refused ends the request with the answer carried in the error, before the
    // fault book is touched.
    if (!wanted) return wanted.error();
    auto added = rehearsal.faults.add(*wanted);
    if (!added) return added.error();
    return ok(std::move(*added), 201);
  }
  if (path == "/requests") {
    if (head.method == "DELETE") {
      rehearsal.log.clear();
      return ok(Json{{"cleared", true}});
    }
    if (head.method != "GET") return method_not_allowed("GET, DELETE");
    const Query query = query_pairs(head.query);
    std::size_t limit = 50;
    if (const auto text = query_value(query, "limit")) {
      const auto parsed = parse_integer(*text);
      // The range is checked on the signed value, before the cast below: -1 is refused here
      // instead of turning into a huge unsigned limit.
      if (!parsed || *parsed < 1 || *parsed > static_cast<std::int64_t>(REQUEST_LOG_CAPACITY)) {
        return invalid(Json::array({"query", "limit"}), "ensure this value is between 1 and 200", "value_error.number");
      }
      limit = static_cast<std::size_t>(*parsed);
    }
    LogView view = LogView::Full;
    // A missing "view" and "full" both keep the default; anything else but "summary" is a 422.
    if (const auto text = query_value(query, "view"); text && *text != "full") {
      if (*text != "summary") {
        return invalid(Json::array({"query", "view"}),
                       "value is not a valid enumeration member; permitted: 'full', 'summary'", "type_error.enum");
      }
      view = LogView::Summary;
    }
    Answer answer;
    // The page goes into `text`, which stands in for `body`, so the JSON value stays null here.
    answer.text = rehearsal.log.page(limit, view);
    return answer;
  }
  if (path == "/ledger") {
    if (head.method != "GET") return method_not_allowed("GET");
    return market.ledger();
  }
  // An empty result means the path is none of the overview routes; refusals such as 405 or 422
  // come back as answers and are passed on as they are.
  if (auto answer = overview_route(market, head.method, path, body)) return std::move(*answer);
  return not_found("Not Found");
}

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
  // The size test keeps prefix and suffix from sharing a slash. "/orders/review" has 14 characters
  // and passes both other tests, yet 8 + 7 = 15, so the length computed below would wrap around.
  // It also refuses the empty id of "/orders//review". "/orders/42/review" has 17, which leaves 2
  // for "42".
  if (path.starts_with(ORDERS_PREFIX) && path.ends_with(REVIEW_SUFFIX) &&
      path.size() > ORDERS_PREFIX.size() + REVIEW_SUFFIX.size()) {
    const std::string_view id_text =
        path.substr(ORDERS_PREFIX.size(), path.size() - ORDERS_PREFIX.size() - REVIEW_SUFFIX.size());
    // A further slash means a deeper path, which is left to the caller's 404.
    if (id_text.find('/') != std::string_view::npos) return std::nullopt;
    // The method is judged before the id, so GET /orders/abc/review gives 405, not 422.
    if (method != "POST") return method_not_allowed("POST");
    const auto id = parse_integer(id_text);
    if (!id) return invalid(Json::array({"path", "order_id"}), "value is not a valid integer", "type_error.integer");
    return market.review_order(*id, body);
  }
  return std::nullopt;
}

void describe_call(Json& entry, Marketplace& market, std::optional<std::string_view> agent_token,
                   const Outcome& outcome, std::int64_t latency_ms) {
  Json agent = nullptr;
  if (agent_token) {
    // Both levels must hold: the lookup has to succeed and its result has to be set. Otherwise the
    // entry's agent stays null.
    if (auto caller = market.authenticate(*agent_token); caller && *caller) agent = (*caller)->agent;
  }
  entry["agent"] = std::move(agent);
  entry["latency_ms"] = latency_ms;
  std::optional<ApiError> error;
  // A cut connection outranks the status: even a 200 is logged as a platform error, since its body
  // did not arrive whole.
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
    // The message is cut after it is stored, because bound_logged_text works on the entry's field.
    bound_logged_text(entry, "message");
  }
}

}  // namespace kestrova::sandbox
