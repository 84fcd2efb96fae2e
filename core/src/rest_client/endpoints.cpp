// The endpoint operations of RestClient: method, path, query or body, not-found kind and result of
// each marketplace endpoint (the image upload lives in image_upload.cpp).
#include <kestrova/rest_client.hpp>

#include <kestrova/base_url.hpp>
#include <kestrova/outcome.hpp>
#include <kestrova/url_encoding.hpp>

#include <string>
#include <utility>

namespace kestrova {
namespace {

// Turns each marketplace operation into one HTTP request and its JSON result. An operation picks a
// method, a path and the error kind that a 404 becomes, then goes through one of three helpers: no
// body, query or JSON body. These build the request with new_request and hand it to the client's
// send_json, which gives the result or the error. Delisting is the exception: it executes the
// request itself and judges the status.
constexpr std::string_view JSON_CONTENT_TYPE = "application/json";

// An integer prints as digits with at most a minus sign, so the path needs no escaping: 42 gives
// /v1/items/42.
std::string items_path(std::int64_t item_id) {
  return "/v1/items/" + std::to_string(item_id);
}
std::string orders_path(std::int64_t order_id) {
  return "/v1/orders/" + std::to_string(order_id);
}
std::string messages_path(std::int64_t conversation_id) {
  return "/v1/conversations/" + std::to_string(conversation_id) + "/messages";
}

// Sends nothing yet: callers can still add a query or body. The default time limit applies to
// every request built here.
HttpRequest new_request(const RestClient& client, HttpMethod method, std::string_view path) {
  return client.http_client(RestClient::DEFAULT_TIMEOUT_SECS).request(method, client.endpoint_url(path));
}

Result<Json> send_without_body(const RestClient& client, HttpMethod method, std::string_view path,
                               ErrorKind not_found_kind) {
  return client.send_json(new_request(client, method, path), not_found_kind);
}

Result<Json> get_with_query(const RestClient& client, std::string_view path, const Json& params,
                            ErrorKind not_found_kind) {
  HttpRequest request = new_request(client, HttpMethod::Get, path);
  // The URL is moved out and replaced by the result, so the query lands on the full endpoint URL.
  request.url = with_query(std::move(request.url), query_pairs(params));
  return client.send_json(request, not_found_kind);
}

Result<Json> send_with_body(const RestClient& client, HttpMethod method, std::string_view path, const Json& body,
                            ErrorKind not_found_kind) {
  HttpRequest request = new_request(client, method, path);
  request.body = write_json(body);
  // Kept apart from the headers: the curl transport sends this type only on a hop that carries the
  // body, so a redirect that drops the body drops the type too.
  request.content_type = JSON_CONTENT_TYPE;
  return client.send_json(request, not_found_kind);
}

Json text_message_body(std::string_view text) {
  return Json{{"text", text}};
}

}  // namespace

Result<Json> RestClient::ping() const {
  Result<Json> health = send_without_body(*this, HttpMethod::Get, "/health", ErrorKind::ItemNotFound);
  // A failed health call is returned as it is, so "pong" is reported only after the health answer
  // came back as JSON.
  if (!health) return std::unexpected(std::move(health.error()));
  // The base URL as requests use it (without the trailing slashes they drop), but never a password
  // it may carry.
  return Json{{"backend", shown_url(endpoint_url(""))}, {"health", std::move(*health)}, {"status", "pong"}};
}

Result<Json> RestClient::search_items(const Json& params) const {
  return get_with_query(*this, "/v1/items", params, ErrorKind::ItemNotFound);
}

Result<Json> RestClient::get_item(std::int64_t item_id) const {
  return send_without_body(*this, HttpMethod::Get, items_path(item_id), ErrorKind::ItemNotFound);
}

Result<Json> RestClient::list_categories() const {
  return send_without_body(*this, HttpMethod::Get, "/v1/categories", ErrorKind::ItemNotFound);
}

// The id names an order here, so a 404 becomes OrderNotFound rather than the item error.
Result<Json> RestClient::get_order(std::int64_t order_id) const {
  return send_without_body(*this, HttpMethod::Get, orders_path(order_id), ErrorKind::OrderNotFound);
}

// The wallet has no not-found kind of its own: a 404 here reads as an item error.
Result<Json> RestClient::get_wallet() const {
  return send_without_body(*this, HttpMethod::Get, "/v1/wallet", ErrorKind::ItemNotFound);
}

Result<Json> RestClient::list_conversations() const {
  return send_without_body(*this, HttpMethod::Get, "/v1/conversations", ErrorKind::ItemNotFound);
}

Result<Json> RestClient::get_messages(std::int64_t conversation_id, const Json& params) const {
  return get_with_query(*this, messages_path(conversation_id), params, ErrorKind::ConversationNotFound);
}

Result<Json> RestClient::publish_item(const Json& body) const {
  return send_with_body(*this, HttpMethod::Post, "/v1/items", body, ErrorKind::ItemNotFound);
}

Result<Json> RestClient::update_item(std::int64_t item_id, const Json& body) const {
  // The item is chosen by the path alone; the body goes out as the caller gave it.
  return send_with_body(*this, HttpMethod::Put, items_path(item_id), body, ErrorKind::ItemNotFound);
}

// The service may answer a delisting with 204 and no body, so a 2xx body is never decoded.
Result<Json> RestClient::delist_item(std::int64_t item_id) const {
  // An error here means that execute gave no response at all; an HTTP error status still arrives
  // as a response and is sorted out below.
  const Result<HttpResponse> response = execute(new_request(*this, HttpMethod::Delete, items_path(item_id)));
  if (!response) return std::unexpected(response.error());
  // Any 2xx counts as success, so 200 and 204 pass, while 304 or 404 goes to map_http_error, where
  // 404 becomes ItemNotFound.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        map_http_error(response->status, response->headers, response->body, ErrorKind::ItemNotFound));
  }
  // Built from the argument, not from the server's answer, so the result has the same shape
  // whatever the 2xx body held.
  return Json{{"item_id", item_id}, {"status", "delisted"}};
}

// No conversation id is known yet, so the item travels in the body and a 404 is read as a missing
// item. For item 7 and "Hi" the body holds item_id 7, type "text" and a nested body whose text is
// "Hi".
Result<Json> RestClient::contact_seller(std::int64_t item_id, std::string_view message) const {
  const Json body{{"body", text_message_body(message)}, {"item_id", item_id}, {"type", "text"}};
  return send_with_body(*this, HttpMethod::Post, "/v1/conversations/contact", body, ErrorKind::ItemNotFound);
}

Result<Json> RestClient::send_message(std::int64_t conversation_id, std::string_view content) const {
  const Json body{{"body", text_message_body(content)}, {"type", "text"}};
  return send_with_body(*this, HttpMethod::Post, messages_path(conversation_id), body, ErrorKind::ConversationNotFound);
}

// The order does not exist before this call, so a 404 is about the item. The quantity is sent as
// given, with no range check here.
Result<Json> RestClient::place_order(std::int64_t item_id, std::int64_t quantity) const {
  const Json body{{"item_id", item_id}, {"quantity", quantity}};
  return send_with_body(*this, HttpMethod::Post, "/v1/orders", body, ErrorKind::ItemNotFound);
}

Result<Json> RestClient::pay_order(std::int64_t order_id) const {
  // Payment is always from the wallet; the order is named only in the path.
  const Json body{{"payment_method", "wallet"}};
  return send_with_body(*this, HttpMethod::Post, orders_path(order_id) + "/pay", body, ErrorKind::OrderNotFound);
}

// The amount travels as a floating-point number, so 10 goes out as 10.0.
Result<Json> RestClient::wallet_withdraw(double amount) const {
  const Json body{{"amount", amount}};
  return send_with_body(*this, HttpMethod::Post, "/v1/wallet/withdraw", body, ErrorKind::ItemNotFound);
}

Result<Json> RestClient::reveal_credential(std::int64_t order_id) const {
  // A POST without a body: the curl transport still frames it as an empty body of length 0, with
  // no content type.
  return send_without_body(*this, HttpMethod::Post, orders_path(order_id) + "/reveal-credential",
                           ErrorKind::OrderNotFound);
}

Result<Json> RestClient::confirm_order(std::int64_t order_id) const {
  return send_without_body(*this, HttpMethod::Post, orders_path(order_id) + "/confirm", ErrorKind::OrderNotFound);
}

Result<Json> RestClient::deliver_credential(std::int64_t order_id, const Json& credential) const {
  // The credential is nested under its own key unchanged, whatever JSON shape the caller passes.
  const Json body{{"credential", credential}};
  return send_with_body(*this, HttpMethod::Post, orders_path(order_id) + "/deliver", body, ErrorKind::OrderNotFound);
}

}  // namespace kestrova
