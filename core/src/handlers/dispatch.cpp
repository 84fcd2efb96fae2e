// The tool handlers: each checks its tool's arguments and calls one endpoint operation.
#include "handlers/dispatch.hpp"

#include "argument_checks.hpp"
#include "image_files.hpp"

#include <utility>

namespace kestrova::handlers {

// Every handler reads and checks all its arguments before the one call of an operation, so a
// rejected argument never opens a connection.

Result<Json> ping(const RestClient& client, const Json&) {
  return client.ping();
}

Result<Json> search_items(const RestClient& client, const Json& args) {
  // No search argument is required or refused: with none given, the query params are an empty
  // object.
  return client.search_items(search_params(args));
}

Result<Json> get_item(const RestClient& client, const Json& args) {
  const Result<std::int64_t> item_id = require_i64(args, "item_id");
  // The error is wrapped anew because a Result<std::int64_t> cannot be returned as a Result<Json>;
  // the handlers below do the same for each failed check.
  if (!item_id) return std::unexpected(item_id.error());
  return client.get_item(*item_id);
}

Result<Json> list_categories(const RestClient& client, const Json&) {
  return client.list_categories();
}

Result<Json> get_order(const RestClient& client, const Json& args) {
  const Result<std::int64_t> order_id = require_i64(args, "order_id");
  if (!order_id) return std::unexpected(order_id.error());
  return client.get_order(*order_id);
}

Result<Json> get_wallet(const RestClient& client, const Json&) {
  return client.get_wallet();
}

Result<Json> list_conversations(const RestClient& client, const Json&) {
  return client.list_conversations();
}

Result<Json> get_messages(const RestClient& client, const Json& args) {
  const Result<std::int64_t> conversation_id = require_i64(args, "conversation_id");
  if (!conversation_id) return std::unexpected(conversation_id.error());
  // Only the conversation id can be refused here; `limit` and `before` are optional and go on as
  // given.
  return client.get_messages(*conversation_id, message_params(args));
}

Result<Json> upload_image(const RestClient& client, const Json& args) {
  // One refused path fails the whole call before the upload starts. The list holds each file's
  // path and identity, not its bytes, which are read only while the upload is sent.
  Result<std::vector<ImageFile>> files = load_image_files(args);
  if (!files) return std::unexpected(std::move(files.error()));
  // The list is moved into the call, so `files` must not be used after this line.
  Result<std::vector<std::string>> image_ids = client.upload_images(std::move(*files));
  if (!image_ids) return std::unexpected(std::move(image_ids.error()));
  // Starts as an array so that an empty id list gives [] and not null.
  Json ids = Json::array();
  for (std::string& id : *image_ids) ids.push_back(std::move(id));
  // A braced pair whose first element is a string makes a JSON object, so ids "a" and "b" give
  // {"image_ids": ["a", "b"]}.
  return Json{{"image_ids", std::move(ids)}};
}

Result<Json> publish_item(const RestClient& client, const Json& args) {
  // All the checks and their order are in publish_body; its first error is returned unchanged and
  // nothing is sent.
  const Result<Json> body = publish_body(args);
  if (!body) return std::unexpected(body.error());
  return client.publish_item(*body);
}

Result<Json> update_item(const RestClient& client, const Json& args) {
  const Result<std::int64_t> item_id = require_i64(args, "item_id");
  if (!item_id) return std::unexpected(item_id.error());
  // The id travels as its own argument, which is why update_body leaves `item_id` out. Given
  // nothing but an id, the call goes out with an empty object as its body.
  return client.update_item(*item_id, update_body(args));
}

Result<Json> delist_item(const RestClient& client, const Json& args) {
  const Result<std::int64_t> item_id = require_i64(args, "item_id");
  if (!item_id) return std::unexpected(item_id.error());
  return client.delist_item(*item_id);
}

Result<Json> contact_seller(const RestClient& client, const Json& args) {
  const Result<std::int64_t> item_id = require_i64(args, "item_id");
  if (!item_id) return std::unexpected(item_id.error());
  // Checked after the item id, so when both are wrong the error names `item_id`. An empty message
  // passes, since require_str tests only the type.
  const Result<std::string_view> message = require_str(args, "message");
  if (!message) return std::unexpected(message.error());
  // `message` is a view into `args`, which the caller keeps alive for the length of this call.
  return client.contact_seller(*item_id, *message);
}

Result<Json> send_message(const RestClient& client, const Json& args) {
  const Result<std::int64_t> conversation_id = require_i64(args, "conversation_id");
  if (!conversation_id) return std::unexpected(conversation_id.error());
  // As in contact_seller, the id is judged first and an empty string is accepted.
  const Result<std::string_view> content = require_str(args, "content");
  if (!content) return std::unexpected(content.error());
  return client.send_message(*conversation_id, *content);
}

// Only the quantity gets a default here, and only when it is absent: a quantity given is ordered
// as given (0 and negative ones included, for the marketplace to judge) or refused when it is no
// integer (2.5, "3"), never replaced.
Result<Json> place_order(const RestClient& client, const Json& args) {
  const Result<std::int64_t> item_id = require_i64(args, "item_id");
  if (!item_id) return std::unexpected(item_id.error());
  // The default of 1 belongs to this handler; i64_or applies it only when find_member finds no
  // `quantity`.
  const Result<std::int64_t> quantity = i64_or(args, "quantity", 1);
  if (!quantity) return std::unexpected(quantity.error());
  return client.place_order(*item_id, *quantity);
}

Result<Json> pay_order(const RestClient& client, const Json& args) {
  const Result<std::int64_t> order_id = require_i64(args, "order_id");
  if (!order_id) return std::unexpected(order_id.error());
  return client.pay_order(*order_id);
}

Result<Json> wallet_withdraw(const RestClient& client, const Json& args) {
  // Any JSON number is taken, zero and negative ones included, and passed on as a double. A string
  // such as "5" gives the same "missing amount" error as an absent member.
  const std::optional<double> amount = opt_f64(args, "amount");
  if (!amount) return std::unexpected(ApiError::invalid_args("missing amount"));
  return client.wallet_withdraw(*amount);
}

Result<Json> reveal_credential(const RestClient& client, const Json& args) {
  const Result<std::int64_t> order_id = require_i64(args, "order_id");
  // A bad order id ends the call here, before anything is asked of the service.
  if (!order_id) return std::unexpected(order_id.error());
  return client.reveal_credential(*order_id);
}

Result<Json> confirm_order(const RestClient& client, const Json& args) {
  const Result<std::int64_t> order_id = require_i64(args, "order_id");
  if (!order_id) return std::unexpected(order_id.error());
  return client.confirm_order(*order_id);
}

// A credential may be any JSON value, null included: only its absence is an error.
Result<Json> deliver_credential(const RestClient& client, const Json& args) {
  const Result<std::int64_t> order_id = require_i64(args, "order_id");
  if (!order_id) return std::unexpected(order_id.error());
  if (!args.is_object()) return std::unexpected(ApiError::invalid_args("missing credential"));
  // The iterator tells an absent member from one that holds null: a null credential is found and
  // goes on to the operation, where a truthiness or null test would refuse it.
  const auto credential = args.find("credential");
  if (credential == args.end()) return std::unexpected(ApiError::invalid_args("missing credential"));
  return client.deliver_credential(*order_id, *credential);
}

}  // namespace kestrova::handlers
