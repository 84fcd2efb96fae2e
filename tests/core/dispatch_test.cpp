// The tool handlers: every tool's arguments turned into its one request, and every argument error.
#include <kestrova/json.hpp>
#include <kestrova/rest_client.hpp>
#include <kestrova/tool_def.hpp>

#include "fake_transport.hpp"
#include "test_values.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {
namespace {

// Each expected URL is this text followed by a row's path, so it ends without a slash and the
// paths begin with one. The two ping rows also spell it out inside their expected result, since
// ping reports the base URL as "backend"; a change here has to be made there too.
constexpr std::string_view DISPATCH_BASE = "http://127.0.0.1:9/api";
// Serves both as the reply the transport gives and as the expected result of tools that hand the
// reply on. It must therefore already be in the compact form write_json produces: a space after
// the colon would leave the reply valid but make the text comparison fail.
constexpr std::string_view ANSWER = R"({"ok":true})";

// Runs a tool the way both front ends do: through the handler its registry definition holds, so a
// row wired to another tool's handler sends the wrong request here.
Result<Json> call_tool(std::string_view name, const RestClient& client, const Json& args) {
  const ToolDef* tool = find_tool(name);
  // An ASSERT macro can't be used here, because it returns void from a function that has to return
  // a Result. ADD_FAILURE marks the test as failed and carries on, so an error is returned as
  // well, and a mistyped tool name in a row shows up as this message instead of a null
  // dereference.
  if (tool == nullptr) {
    ADD_FAILURE() << "no tool named " << name;
    return std::unexpected(ApiError::platform_error());
  }
  return tool->handler(client, args);
}

// One accepted call: the arguments going in, the single request expected to go out, and the result
// expected back. The string_view members own nothing, so rows must be filled from literals or
// other text that outlives the table.
struct SentCase {
  std::string_view name;
  std::string_view tool;
  // Handed to the handler as it stands, including keys the tool doesn't use. Several rows depend
  // on this: the "page" given to search_items and the "extra" given to publish_item must not
  // appear in the request.
  Json args;
  HttpMethod method;
  // Query parameters are expected in key order whatever order the arguments had, with a space sent
  // as "+" and a colon as "%3A". For search_items, "q" is what fills "keyword": with q "x" and
  // keyword "ignored" the query holds keyword=x, and with q null the keyword "k" isn't sent at
  // all. An empty q still gives "keyword=".
  std::string_view path;                 // after the base URL, query included
  // Compared as text, so key order and number form count: withdrawing 10 must send 10.0. An empty
  // object is not the same as no body: update_item with only an item_id sends "{}", while
  // confirm_order, also a POST, sends nothing.
  std::optional<std::string_view> body;  // nothing: no body
  // Rows that leave this out expect the reply to come back as the result. ping wraps the reply
  // under "health", and delist_item replaces it with the item_id and a status, so those rows give
  // their own text.
  std::string_view result = ANSWER;      // compact text of the tool's result
};

// The rows hold parsed Json, so the table is built at run time. As a function-local static it is
// built once, on the first call, and lives until the program ends, which keeps the returned
// reference valid.
const std::vector<SentCase>& sent_cases() {
  // Two rules for leaving members out must stay apart. publish_item drops an optional member whose
  // value is falsy (null, false, 0, 0.0, "", {} or []) but keeps a required one as given, so title
  // "" and price null are sent. update_item drops only nulls, so condition "" goes through as a
  // change. Ids cover the full signed 64-bit range, and negative ids and quantities are passed on,
  // not refused.
  static const std::vector<SentCase> cases = {
      {"ping", "ping", test::json_of("{}"), HttpMethod::Get, "/health", std::nullopt,
       R"({"backend":"http://127.0.0.1:9/api","health":{"ok":true},"status":"pong"})"},
      {"ping_ignores_arguments", "ping", test::json_of(R"({"item_id":"x"})"), HttpMethod::Get, "/health", std::nullopt,
       R"({"backend":"http://127.0.0.1:9/api","health":{"ok":true},"status":"pong"})"},
      {"search_items_q_travels_as_keyword", "search_items", test::json_of(R"({"q":"red bike","limit":20})"),
       HttpMethod::Get, "/v1/items?keyword=red+bike&limit=20", std::nullopt},
      {"search_items_every_param_in_key_order", "search_items",
       test::json_of(R"({"q":"x","sort":"newest","min_price":10,"max_price":99.5,"limit":5,"category_id":3,)"
                     R"("keyword":"ignored","page":2})"),
       HttpMethod::Get, "/v1/items?category_id=3&keyword=x&limit=5&max_price=99.5&min_price=10&sort=newest",
       std::nullopt},
      {"search_items_empty_q_is_sent", "search_items", test::json_of(R"({"q":""})"), HttpMethod::Get,
       "/v1/items?keyword=", std::nullopt},
      {"search_items_nulls_left_out", "search_items", test::json_of(R"({"q":null,"sort":null,"keyword":"k"})"),
       HttpMethod::Get, "/v1/items", std::nullopt},
      {"search_items_values_not_converted", "search_items", test::json_of(R"({"category_id":"3","limit":true})"),
       HttpMethod::Get, "/v1/items?category_id=3&limit=true", std::nullopt},
      {"get_item", "get_item", test::json_of(R"({"item_id":12})"), HttpMethod::Get, "/v1/items/12", std::nullopt},
      {"get_item_signed_value", "get_item", Json{{"item_id", std::int64_t{12}}}, HttpMethod::Get, "/v1/items/12",
       std::nullopt},
      {"get_item_negative", "get_item", test::json_of(R"({"item_id":-5})"), HttpMethod::Get, "/v1/items/-5",
       std::nullopt},
      {"get_item_largest", "get_item", test::json_of(R"({"item_id":9223372036854775807})"), HttpMethod::Get,
       "/v1/items/9223372036854775807", std::nullopt},
      {"get_item_smallest", "get_item", test::json_of(R"({"item_id":-9223372036854775808})"), HttpMethod::Get,
       "/v1/items/-9223372036854775808", std::nullopt},
      {"list_categories", "list_categories", test::json_of(R"({"junk":[1]})"), HttpMethod::Get, "/v1/categories",
       std::nullopt},
      {"get_order", "get_order", test::json_of(R"({"order_id":42})"), HttpMethod::Get, "/v1/orders/42", std::nullopt},
      {"get_wallet", "get_wallet", test::json_of(R"({"order_id":"x"})"), HttpMethod::Get, "/v1/wallet", std::nullopt},
      {"list_conversations", "list_conversations", test::json_of("{}"), HttpMethod::Get, "/v1/conversations",
       std::nullopt},
      {"get_messages", "get_messages",
       test::json_of(R"({"conversation_id":7,"limit":50,"before":"2024-01-01T00:00:00Z","after":"x"})"),
       HttpMethod::Get, "/v1/conversations/7/messages?before=2024-01-01T00%3A00%3A00Z&limit=50", std::nullopt},
      {"get_messages_without_params", "get_messages", test::json_of(R"({"conversation_id":7,"limit":null})"),
       HttpMethod::Get, "/v1/conversations/7/messages", std::nullopt},
      {"publish_item_every_member", "publish_item",
       test::json_of(R"({"title":"Lamp","description":"Old","price":12.5,"category_id":3,"condition":"used",)"
                     R"("structured_attributes":{"color":"red"},"image_ids":["a"],"extra":1})"),
       HttpMethod::Post, "/v1/items",
       R"({"category_id":3,"condition":"used","description":"Old","image_ids":["a"],"price":12.5,)"
       R"("structured_attributes":{"color":"red"},"title":"Lamp"})"},
      {"publish_item_falsy_optionals_left_out", "publish_item",
       test::json_of(R"({"title":"","description":"","price":null,"category_id":3,"condition":"",)"
                     R"("structured_attributes":{},"image_ids":[]})"),
       HttpMethod::Post, "/v1/items", R"({"category_id":3,"description":"","price":null,"title":""})"},
      {"publish_item_truthiness_by_type", "publish_item",
       test::json_of(R"({"title":"t","description":"d","price":"12","category_id":-1,"condition":0.0,)"
                     R"("structured_attributes":true,"image_ids":7})"),
       HttpMethod::Post, "/v1/items",
       R"({"category_id":-1,"description":"d","image_ids":7,"price":"12","structured_attributes":true,"title":"t"})"},
      {"publish_item_null_and_false_left_out", "publish_item",
       test::json_of(R"({"title":"t","description":"d","price":1,"category_id":3,"condition":null,)"
                     R"("structured_attributes":false,"image_ids":0})"),
       HttpMethod::Post, "/v1/items", R"({"category_id":3,"description":"d","price":1,"title":"t"})"},
      {"update_item_only_id_sends_empty_object", "update_item", test::json_of(R"({"item_id":9})"), HttpMethod::Put,
       "/v1/items/9", "{}"},
      {"update_item_forwards_any_key_and_drops_nulls", "update_item",
       test::json_of(R"({"item_id":9,"title":null,"price":5,"nickname":"x","condition":""})"), HttpMethod::Put,
       "/v1/items/9", R"({"condition":"","nickname":"x","price":5})"},
      {"delist_item", "delist_item", test::json_of(R"({"item_id":3})"), HttpMethod::Delete, "/v1/items/3", std::nullopt,
       R"({"item_id":3,"status":"delisted"})"},
      {"contact_seller", "contact_seller", test::json_of(R"({"item_id":9,"message":"hi"})"), HttpMethod::Post,
       "/v1/conversations/contact", R"({"body":{"text":"hi"},"item_id":9,"type":"text"})"},
      {"contact_seller_empty_message", "contact_seller", test::json_of(R"({"item_id":9,"message":""})"),
       HttpMethod::Post, "/v1/conversations/contact", R"({"body":{"text":""},"item_id":9,"type":"text"})"},
      {"send_message", "send_message", test::json_of(R"({"conversation_id":7,"content":"h\u00e9"})"), HttpMethod::Post,
       "/v1/conversations/7/messages", "{\"body\":{\"text\":\"h\xC3\xA9\"},\"type\":\"text\"}"},
      {"place_order_default_quantity", "place_order", test::json_of(R"({"item_id":4})"), HttpMethod::Post, "/v1/orders",
       R"({"item_id":4,"quantity":1})"},
      {"place_order_zero_quantity", "place_order", test::json_of(R"({"item_id":4,"quantity":0})"), HttpMethod::Post,
       "/v1/orders", R"({"item_id":4,"quantity":0})"},
      {"place_order_negative_quantity", "place_order", test::json_of(R"({"item_id":4,"quantity":-2})"),
       HttpMethod::Post, "/v1/orders", R"({"item_id":4,"quantity":-2})"},
      {"pay_order", "pay_order", test::json_of(R"({"order_id":42})"), HttpMethod::Post, "/v1/orders/42/pay",
       R"({"payment_method":"wallet"})"},
      {"wallet_withdraw_integer_as_double", "wallet_withdraw", test::json_of(R"({"amount":10})"), HttpMethod::Post,
       "/v1/wallet/withdraw", R"({"amount":10.0})"},
      {"wallet_withdraw_fraction", "wallet_withdraw", test::json_of(R"({"amount":0.01})"), HttpMethod::Post,
       "/v1/wallet/withdraw", R"({"amount":0.01})"},
      {"wallet_withdraw_negative", "wallet_withdraw", test::json_of(R"({"amount":-3})"), HttpMethod::Post,
       "/v1/wallet/withdraw", R"({"amount":-3.0})"},
      {"reveal_credential", "reveal_credential", test::json_of(R"({"order_id":42})"), HttpMethod::Post,
       "/v1/orders/42/reveal-credential", std::nullopt},
      {"confirm_order", "confirm_order", test::json_of(R"({"order_id":42})"), HttpMethod::Post, "/v1/orders/42/confirm",
       std::nullopt},
      {"deliver_credential_text", "deliver_credential", test::json_of(R"({"order_id":42,"credential":"code-1"})"),
       HttpMethod::Post, "/v1/orders/42/deliver", R"({"credential":"code-1"})"},
      {"deliver_credential_null", "deliver_credential", test::json_of(R"({"order_id":42,"credential":null})"),
       HttpMethod::Post, "/v1/orders/42/deliver", R"({"credential":null})"},
      {"deliver_credential_object", "deliver_credential",
       test::json_of(R"({"order_id":42,"credential":{"user":"u","pass":"p"}})"), HttpMethod::Post,
       "/v1/orders/42/deliver", R"({"credential":{"pass":"p","user":"u"}})"},
  };
  return cases;
}

// For each row, sets up a reply, runs the tool, then checks the result and the recorded request.
// The ASSERT checks leave the whole test when they fail, so later rows are not run after one; the
// EXPECT checks let the remaining ones go on.
TEST(ToolHandlers, EachToolSendsTheRequestOfItsArguments) {
  for (const SentCase& c : sent_cases()) {
    // Adds the row's name to any failure below, which would otherwise show the same line number
    // for every row.
    SCOPED_TRACE(c.name);
    // A new transport for each row starts with no recorded requests, so the count of one further
    // down belongs to this row alone.
    test::FakeTransport transport;
    const RestClient client(transport, std::string(DISPATCH_BASE), std::string("tok"));
    // Set before the call, because the handler waits for the reply and builds its result from it.
    transport.answer(200, std::string(ANSWER));

    const Result<Json> result = call_tool(c.tool, client, c.args);
    // Has to come before *result: dereferencing a Result that holds an error is undefined
    // behaviour.
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(write_json(*result), c.result);

    const std::vector<HttpRequest> sent = transport.requests();
    // Guards the sent[0] reads below, and also catches a tool that sends a second request.
    ASSERT_EQ(sent.size(), 1u);
    // Comparing the names makes a mismatch print readable methods instead of raw enum values.
    EXPECT_EQ(method_name(sent[0].method), method_name(c.method));
    EXPECT_EQ(sent[0].url, std::string(DISPATCH_BASE) + std::string(c.path));
    // The whole list is compared, so an added, missing or reordered header fails. The outer
    // parentheses keep the commas inside the braces from being read as extra macro arguments.
    EXPECT_EQ(sent[0].headers, (std::vector<HttpHeader>{{"accept", "*/*"}, {"authorization", "Agent tok"}}));
    // Body and content type go together: a request with a body, even "{}", is application/json,
    // and one without leaves content_type empty.
    if (c.body) {
      ASSERT_TRUE(sent[0].body.has_value());
      EXPECT_EQ(*sent[0].body, *c.body);
      EXPECT_EQ(sent[0].content_type, "application/json");
    } else {
      EXPECT_FALSE(sent[0].body.has_value());
      EXPECT_EQ(sent[0].content_type, "");
    }
  }
}

// One refused call. There is no method, path or body, because nothing may be sent.
struct RejectCase {
  std::string_view name;
  std::string_view tool;
  Json args;
  // The full text, whose wording differs by argument. Ids, quantity and text fields give "missing
  // or invalid", while price, amount, credential and paths give just "missing", even when a value
  // of the wrong type is present, as with amount "10".
  std::string_view message;
};

const std::vector<RejectCase>& reject_cases() {
  // Whole numbers written as 12.0 or 1e2 are refused as ids, and so is 9223372036854775808, one
  // above the largest accepted. Quantity 18446744073709551615 would become -1 if cast to a signed
  // 64-bit integer. Some rows break two arguments to fix the order of checks: publish_item without
  // title and price reports title, and without price and category_id reports price.
  static const std::vector<RejectCase> cases = {
      {"item_id_float", "get_item", test::json_of(R"({"item_id":12.0})"),
       "Invalid arguments: missing or invalid item_id"},
      {"item_id_exponent", "get_item", test::json_of(R"({"item_id":1e2})"),
       "Invalid arguments: missing or invalid item_id"},
      {"item_id_text", "get_item", test::json_of(R"({"item_id":"12"})"),
       "Invalid arguments: missing or invalid item_id"},
      {"item_id_null", "get_item", test::json_of(R"({"item_id":null})"),
       "Invalid arguments: missing or invalid item_id"},
      {"item_id_missing", "get_item", test::json_of(R"({"Item_id":12})"),
       "Invalid arguments: missing or invalid item_id"},
      {"item_id_above_int64", "get_item", test::json_of(R"({"item_id":9223372036854775808})"),
       "Invalid arguments: missing or invalid item_id"},
      {"arguments_not_an_object", "get_item", test::json_of("[12]"), "Invalid arguments: missing or invalid item_id"},
      {"order_id_get_order", "get_order", test::json_of(R"({"order_id":true})"),
       "Invalid arguments: missing or invalid order_id"},
      {"conversation_id_get_messages", "get_messages", test::json_of(R"({"limit":5})"),
       "Invalid arguments: missing or invalid conversation_id"},
      {"item_id_update_item", "update_item", test::json_of(R"({"title":"t"})"),
       "Invalid arguments: missing or invalid item_id"},
      {"item_id_delist_item", "delist_item", test::json_of("{}"), "Invalid arguments: missing or invalid item_id"},
      {"item_id_before_message", "contact_seller", test::json_of(R"({"item_id":"9"})"),
       "Invalid arguments: missing or invalid item_id"},
      {"message_missing", "contact_seller", test::json_of(R"({"item_id":9})"),
       "Invalid arguments: missing or invalid message"},
      {"message_not_text", "contact_seller", test::json_of(R"({"item_id":9,"message":5})"),
       "Invalid arguments: missing or invalid message"},
      {"content_null", "send_message", test::json_of(R"({"conversation_id":7,"content":null})"),
       "Invalid arguments: missing or invalid content"},
      {"item_id_place_order", "place_order", test::json_of(R"({"quantity":1})"),
       "Invalid arguments: missing or invalid item_id"},
      // A quantity given is ordered as given or refused: never replaced by the default.
      {"quantity_fraction", "place_order", test::json_of(R"({"item_id":4,"quantity":2.5})"),
       "Invalid arguments: missing or invalid quantity"},
      {"quantity_text", "place_order", test::json_of(R"({"item_id":4,"quantity":"3"})"),
       "Invalid arguments: missing or invalid quantity"},
      {"quantity_true", "place_order", test::json_of(R"({"item_id":4,"quantity":true})"),
       "Invalid arguments: missing or invalid quantity"},
      {"quantity_null", "place_order", test::json_of(R"({"item_id":4,"quantity":null})"),
       "Invalid arguments: missing or invalid quantity"},
      {"quantity_above_int64", "place_order", test::json_of(R"({"item_id":4,"quantity":18446744073709551615})"),
       "Invalid arguments: missing or invalid quantity"},
      {"order_id_pay_order", "pay_order", test::json_of(R"({"order_id":4.5})"),
       "Invalid arguments: missing or invalid order_id"},
      {"order_id_reveal_credential", "reveal_credential", test::json_of("{}"),
       "Invalid arguments: missing or invalid order_id"},
      {"order_id_confirm_order", "confirm_order", test::json_of(R"({"order_id":[1]})"),
       "Invalid arguments: missing or invalid order_id"},
      {"order_id_before_credential", "deliver_credential", test::json_of("{}"),
       "Invalid arguments: missing or invalid order_id"},
      {"credential_missing", "deliver_credential", test::json_of(R"({"order_id":42})"),
       "Invalid arguments: missing credential"},
      {"amount_text", "wallet_withdraw", test::json_of(R"({"amount":"10"})"), "Invalid arguments: missing amount"},
      {"amount_null", "wallet_withdraw", test::json_of(R"({"amount":null})"), "Invalid arguments: missing amount"},
      {"amount_missing", "wallet_withdraw", test::json_of("{}"), "Invalid arguments: missing amount"},
      {"publish_title_before_price", "publish_item", test::json_of(R"({"description":"d","category_id":3})"),
       "Invalid arguments: missing or invalid title"},
      {"publish_title_not_text", "publish_item",
       test::json_of(R"({"title":1,"description":"d","price":1,"category_id":3})"),
       "Invalid arguments: missing or invalid title"},
      {"publish_description", "publish_item", test::json_of(R"({"title":"t","price":1,"category_id":3})"),
       "Invalid arguments: missing or invalid description"},
      {"publish_price_before_category", "publish_item", test::json_of(R"({"title":"t","description":"d"})"),
       "Invalid arguments: missing price"},
      {"publish_category_float", "publish_item",
       test::json_of(R"({"title":"t","description":"d","price":1,"category_id":3.0})"),
       "Invalid arguments: missing or invalid category_id"},
      {"upload_paths_missing", "upload_image", test::json_of("{}"), "Invalid arguments: missing paths"},
      {"upload_paths_not_array", "upload_image", test::json_of(R"({"paths":"a.png"})"),
       "Invalid arguments: missing paths"},
  };
  return cases;
}

// The transport is given no reply here, since a refused call must end before reaching it; the
// request count of zero proves that it did.
TEST(ToolHandlers, BadArgumentsAreRejectedBeforeAnyRequest) {
  for (const RejectCase& c : reject_cases()) {
    SCOPED_TRACE(c.name);
    test::FakeTransport transport;
    const RestClient client(transport, std::string(DISPATCH_BASE), std::string("tok"));
    const Result<Json> result = call_tool(c.tool, client, c.args);
    // Must hold before error() is read, which is undefined on a Result that holds a value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidArgs);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(transport.request_count(), 0u);
  }
}

// The arguments are valid, with quantity left to its default, so the error can only come from the
// 403 reply. The limit of 5000 in its detail must reach the message.
TEST(ToolHandlers, OperationErrorsComeBackUnchanged) {
  test::FakeTransport transport;
  const RestClient client(transport, std::string(DISPATCH_BASE), std::string("tok"));
  transport.answer(403, R"({"detail":{"error":"sandbox_limit","limit":5000}})");
  const Result<Json> result = call_tool("place_order", client, test::json_of(R"({"item_id":4})"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ApiError(ErrorKind::AgentSandboxLimit, "Agent sandbox limit exceeded (limit: 5000)"));
}

// An empty array passes the check that a missing or non-array "paths" fails, so the upload runs
// without any file on disk and still sends one POST.
TEST(ToolHandlers, UploadWithNoPathsWrapsTheReturnedIds) {
  test::FakeTransport transport;
  const RestClient client(transport, std::string(DISPATCH_BASE), std::string("tok"));
  // Only text ids are kept, in reply order: "a1" and "b2" stay, while the numeric 7 and the entry
  // without an id are skipped without an error.
  transport.answer(200, R"({"images":[{"id":"a1"},{"id":7},{"url":"x"},{"id":"b2"}]})");
  const Result<Json> result = call_tool("upload_image", client, test::json_of(R"({"paths":[]})"));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(write_json(*result), R"({"image_ids":["a1","b2"]})");
  const std::vector<HttpRequest> sent = transport.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, HttpMethod::Post);
  EXPECT_EQ(sent[0].url, std::string(DISPATCH_BASE) + "/v1/images");
  // Uploads carry their own time limit, which this request must be given.
  EXPECT_EQ(sent[0].timeout_secs, RestClient::UPLOAD_TIMEOUT_SECS);
}

TEST(ToolHandlers, UploadErrorsComeBackUnchanged) {
  test::FakeTransport transport;
  const RestClient client(transport, std::string(DISPATCH_BASE), std::string("tok"));
  // An empty body leaves only the status to go by, and 404 alone must give the item-not-found
  // error, even for an upload.
  transport.answer(404, "");
  const Result<Json> result = call_tool("upload_image", client, test::json_of(R"({"paths":[]})"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ApiError(ErrorKind::ItemNotFound, "Item not found or delisted"));
}

}  // namespace
}  // namespace kestrova
