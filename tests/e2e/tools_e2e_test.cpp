// Every tool end to end: the built program against a scripted server on 127.0.0.1, checking the
// request exactly as it arrived and the one line the program printed.
#include "process.hpp"
#include "scripted_server.hpp"
#include "test_values.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {
namespace {

using test::ChildEnv;
using test::ProcessResult;
using test::RecordedRequest;
using test::ScriptedAnswer;
using test::ScriptedServer;

// Starts the built program as a child process for each case, points it at a local scripted server,
// and compares exit status, both output streams and the recorded requests with literal
// expectations. Two parameterized suites cover the normal request of a tool and the translation of
// error answers; the plain tests after them loop over local tables for bad arguments, odd numeric
// text, tokens and base URLs. The server has to be up before the environment is built, because its
// URL goes into it, and its records are read once the program has ended.
constexpr std::string_view TOKEN = "tok-e2e";
constexpr std::string_view OK_BODY = R"({"ok":true})";

// Builds the child's settings from a running server. The two ways of having no token stay
// distinct: std::nullopt adds no TARVENNA_AGENT_TOKEN entry, while an empty string sets the
// variable to empty. Callers that leave the argument out get TOKEN.
ChildEnv env_for(const ScriptedServer& server, std::optional<std::string> token = std::string(TOKEN)) {
  ChildEnv env;
  env.set["TARVENNA_BASE_URL"] = server.url() + "/api";
  if (token) env.set["TARVENNA_AGENT_TOKEN"] = *token;
  return env;
}

// Puts the live base URL into an expected text, since the tables are written before any server has
// an address. The first "{base}" alone is replaced, and text without the marker comes back
// unchanged, so callers can pass any expected output through it.
std::string replace_base(std::string_view text, const ScriptedServer& server) {
  std::string out(text);
  const std::string marker = "{base}";
  if (const auto at = out.find(marker); at != std::string::npos) out.replace(at, marker.size(), server.url() + "/api");
  return out;
}

// --- one request per tool ---

struct ToolCase {
  std::string_view name;
  std::vector<std::string> args;
  std::string_view method;
  std::string_view target;               // as received, after the server's root
  std::optional<std::string_view> body;  // nothing: no body and no content-type
  // Rows for tools that pass the service's JSON through leave out this field and the next: the
  // server then answers OK_BODY and the program must print the same. A row that scripts its own
  // answer also needs its own expected output.
  ScriptedAnswer answer = ScriptedAnswer::json(200, std::string(OK_BODY));
  std::string_view out = OK_BODY;  // the printed result; "{base}" stands for the base URL
};

// The expected texts pin the encoding as well as the values. "red bike & more" must arrive as
// red+bike+%26+more, a price typed as 12 goes out as 12.0, and limit=20 and sort=newest appear
// though the command never gave them. Object keys are in alphabetical order. The ping and
// list_categories answers contain spaces after colons that the printed line lacks, so they show
// that JSON is written anew. For delist_item the 204 answer is empty, and the printed item_id 3
// can only come from the argument.
const ToolCase TOOL_CASES[] = {
    {"ping",
     {"ping"},
     "GET",
     "/api/health",
     std::nullopt,
     ScriptedAnswer::json(200, R"({"db": "up"})"),
     R"({"backend":"{base}","health":{"db":"up"},"status":"pong"})"},
    {"search_items",
     {"search-items", "--q", "red bike & more", "--min-price", "12"},
     "GET",
     "/api/v1/items?keyword=red+bike+%26+more&limit=20&min_price=12.0&sort=newest",
     std::nullopt},
    {"get_item", {"get-item", "--item-id", "-5"}, "GET", "/api/v1/items/-5", std::nullopt},
    {"list_categories",
     {"list-categories"},
     "GET",
     "/api/v1/categories",
     std::nullopt,
     ScriptedAnswer::json(200, R"([{"id": 3, "name": "Lamps"}])"),
     R"([{"id":3,"name":"Lamps"}])"},
    {"get_order", {"get-order", "--order-id", "42"}, "GET", "/api/v1/orders/42", std::nullopt},
    {"get_wallet", {"get-wallet"}, "GET", "/api/v1/wallet", std::nullopt},
    {"list_conversations", {"list-conversations"}, "GET", "/api/v1/conversations", std::nullopt},
    {"get_messages",
     {"get-messages", "--conversation-id", "7", "--before", "2024-01-01T00:00:00Z"},
     "GET",
     "/api/v1/conversations/7/messages?before=2024-01-01T00%3A00%3A00Z&limit=50",
     std::nullopt},
    {"publish_item",
     {"publish-item", "--title", "Lamp", "--description", "Old", "--price", "12", "--category-id", "3", "--condition",
      "used", "--image-ids", "a", "--image-ids", "b", "--structured-attributes", R"({"color":"red"})"},
     "POST",
     "/api/v1/items",
     R"({"category_id":3,"condition":"used","description":"Old","image_ids":["a","b"],"price":12.0,)"
     R"("structured_attributes":{"color":"red"},"title":"Lamp"})"},
    {"update_item",
     {"update-item", "--item-id", "9", "--title", "New"},
     "PUT",
     "/api/v1/items/9",
     R"({"title":"New"})"},
    {"delist_item",
     {"delist-item", "--item-id", "3"},
     "DELETE",
     "/api/v1/items/3",
     std::nullopt,
     ScriptedAnswer::sized(204, {}, ""),
     R"({"item_id":3,"status":"delisted"})"},
    {"contact_seller",
     {"contact-seller", "--item-id", "9", "--message", "hi"},
     "POST",
     "/api/v1/conversations/contact",
     R"({"body":{"text":"hi"},"item_id":9,"type":"text"})"},
    {"send_message",
     {"send-message", "--conversation-id", "7", "--content", "say \"hi\""},
     "POST",
     "/api/v1/conversations/7/messages",
     R"({"body":{"text":"say \"hi\""},"type":"text"})"},
    {"place_order", {"place-order", "--item-id", "4"}, "POST", "/api/v1/orders", R"({"item_id":4,"quantity":1})"},
    {"pay_order", {"pay-order", "--order-id", "42"}, "POST", "/api/v1/orders/42/pay", R"({"payment_method":"wallet"})"},
    {"wallet_withdraw", {"wallet-withdraw", "--amount", "10"}, "POST", "/api/v1/wallet/withdraw", R"({"amount":10.0})"},
    {"reveal_credential",
     {"reveal-credential", "--order-id", "42"},
     "POST",
     "/api/v1/orders/42/reveal-credential",
     std::nullopt},
    {"confirm_order", {"confirm-order", "--order-id", "42"}, "POST", "/api/v1/orders/42/confirm", std::nullopt},
    {"deliver_credential",
     {"deliver-credential", "--order-id", "42", "--credential", R"({"api_key": "k"})"},
     "POST",
     "/api/v1/orders/42/deliver",
     R"({"credential":{"api_key":"k"}})"},
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter.
// Without it, the struct would be printed as raw bytes.
void PrintTo(const ToolCase& c, std::ostream* os) {
  *os << c.name;
}

class ToolRequest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolRequest, SendsItsRequestAndPrintsOneResultLine) {
  const ToolCase& c = GetParam();
  // A server of its own for each case means the records read below can only come from this one
  // run.
  const ScriptedServer server(std::vector<ScriptedAnswer>{c.answer});
  const ProcessResult run = test::run_process(test::KESTROVA, c.args, env_for(server));

  // Streaming run.err adds the program's own error line to the failure message, which a bare
  // status mismatch would not explain.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, replace_base(c.out, server) + "\n");
  EXPECT_EQ(run.err, "");

  const std::vector<RecordedRequest> received = server.requests();
  // This has to be an ASSERT: with no request recorded, received[0] below would read past the end
  // of an empty vector.
  ASSERT_EQ(received.size(), 1u);
  const RecordedRequest& request = received[0];
  EXPECT_EQ(request.method, c.method);
  EXPECT_EQ(request.target, c.target);
  EXPECT_EQ(request.header("authorization"), "Agent " + std::string(TOKEN));
  EXPECT_EQ(request.header("accept"), "*/*");
  // An engaged body demands both the exact bytes and the JSON content type. A POST may still fall
  // in the other branch: confirm_order and reveal_credential send neither.
  if (c.body) {
    EXPECT_EQ(request.body, *c.body);
    EXPECT_EQ(request.header("content-type"), "application/json");
  } else {
    EXPECT_EQ(request.body, "");
    // Counting headers tells an absent content-type from one sent with an empty value.
    EXPECT_EQ(request.header_count("content-type"), 0u);
  }
}

// The row name becomes the last part of the test name, as in
// EveryTool/ToolRequest.SendsItsRequestAndPrintsOneResultLine/get_item. GoogleTest requires such
// names to be unique within the suite and made of ASCII letters, digits and underscores, so new
// rows must be named accordingly.
INSTANTIATE_TEST_SUITE_P(EveryTool, ToolRequest, ::testing::ValuesIn(TOOL_CASES),
                         [](const ::testing::TestParamInfo<ToolCase>& param) { return std::string(param.param.name); });

// --- error statuses through the program ---

struct StatusCase {
  std::string_view name;
  std::vector<std::string> args;
  ScriptedAnswer answer;
  // The exit status of the program, not the HTTP status, which is part of the answer above.
  int status;
  // The error line expected on standard error, without its line feed; the test appends that.
  std::string_view envelope;
};

// The HTTP status alone does not settle the outcome. A 403 exits with 3, 4 or 9 depending on what
// its detail holds, and a 404 exits with 7 but names the item, order or conversation according to
// the tool that was run. A 200 whose body is not JSON ends like a 500, with 8. The sandbox_limit
// envelope needs the R"e( delimiter because its message contains a parenthesis followed by a
// quote, which would close a plain raw string early.
const StatusCase STATUS_CASES[] = {
    {"unauthorized",
     {"get-wallet"},
     ScriptedAnswer::json(401, R"({"detail":"bad token"})"),
     2,
     R"({"error":"UNAUTHORIZED","message":"Agent token invalid or expired"})"},
    {"insufficient_scope",
     {"place-order", "--item-id", "4"},
     ScriptedAnswer::json(403,
                          R"({"detail":{"error":"insufficient_scope","required":["orders:create","payment:spend"]}})"),
     3,
     R"({"error":"INSUFFICIENT_SCOPE","message":"Insufficient permissions. Required scope: orders:create, payment:spend"})"},
    {"sandbox_limit",
     {"wallet-withdraw", "--amount", "9000"},
     ScriptedAnswer::json(403, R"({"detail":{"error":"sandbox_limit","limit":5000}})"),
     4,
     R"e({"error":"AGENT_SANDBOX_LIMIT","message":"Agent sandbox limit exceeded (limit: 5000)"})e"},
    {"forbidden",
     {"get-order", "--order-id", "1"},
     ScriptedAnswer::json(403, R"({"detail":"not \"yours\""})"),
     9,
     R"({"error":"FORBIDDEN","message":"Permission denied: not \"yours\""})"},
    {"item_not_found",
     {"get-item", "--item-id", "1"},
     ScriptedAnswer::json(404, R"({"detail":"Not Found"})"),
     7,
     R"({"error":"ITEM_NOT_FOUND","message":"Item not found or delisted"})"},
    {"order_not_found",
     {"confirm-order", "--order-id", "1"},
     ScriptedAnswer::json(404, "{}"),
     7,
     R"({"error":"ORDER_NOT_FOUND","message":"Order not found"})"},
    {"conversation_not_found",
     {"send-message", "--conversation-id", "1", "--content", "x"},
     ScriptedAnswer::json(404, "{}"),
     7,
     R"({"error":"CONVERSATION_NOT_FOUND","message":"Conversation not found"})"},
    {"delist_not_found",
     {"delist-item", "--item-id", "1"},
     ScriptedAnswer::sized(404, {}, ""),
     7,
     R"({"error":"ITEM_NOT_FOUND","message":"Item not found or delisted"})"},
    {"validation",
     {"publish-item", "--title", "t", "--description", "d", "--price", "-1", "--category-id", "3"},
     ScriptedAnswer::json(422, R"({"detail":[{"msg":"too low","loc":["body","price"]}]})"),
     1,
     R"({"error":"INVALID_ARGS","message":"Invalid arguments: [{\"loc\":[\"body\",\"price\"],\"msg\":\"too low\"}]"})"},
    {"rate_limited",
     {"search-items"},
     ScriptedAnswer::sized(429, {{"Retry-After", "120"}}, ""),
     6,
     R"({"error":"RATE_LIMITED","message":"Rate limited. Retry after 120 seconds"})"},
    {"server_error",
     {"list-categories"},
     ScriptedAnswer::json(500, R"({"detail":"boom"})"),
     8,
     R"({"error":"SERVER_ERROR","message":"Platform error. Please retry later"})"},
    {"success_not_json",
     {"get-wallet"},
     ScriptedAnswer::sized(200, {}, "<html></html>"),
     8,
     R"({"error":"SERVER_ERROR","message":"Platform error. Please retry later"})"},
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

class ErrorStatus : public ::testing::TestWithParam<StatusCase> {};

// Failures use the opposite streams from the success suite: the envelope goes to standard error
// and standard output stays empty, so a caller reading only results never takes an error for one.
TEST_P(ErrorStatus, PrintsOneEnvelopeLineAndExitsWithItsStatus) {
  const StatusCase& c = GetParam();
  const ScriptedServer server(std::vector<ScriptedAnswer>{c.answer});
  const ProcessResult run = test::run_process(test::KESTROVA, c.args, env_for(server));

  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.err, std::string(c.envelope) + "\n");
  EXPECT_EQ(run.out, "");
  // Exactly one request also rules out automatic retries, which matters most for the 429 and 500
  // rows and for tools that spend money.
  EXPECT_EQ(server.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ErrorStatus, ::testing::ValuesIn(STATUS_CASES),
                         [](const ::testing::TestParamInfo<StatusCase>& param) {
                           // The name is a string_view, while the generator has to hand GoogleTest
                           // a std::string, hence the explicit conversion.
                           return std::string(param.param.name);
                         });

// --- argument errors and the token on the wire ---

TEST(ToolsEndToEnd, ArgumentErrorsStopBeforeAnyRequest) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string_view envelope;
  };
  // Identifiers must be whole numbers in form as well as in value: "5.0" is refused although it
  // equals 5. The out-of-range row uses 9223372036854775808, which is 2^63 and so one more than
  // the largest signed 64-bit integer.
  const Case cases[] = {
      {"float_identifier",
       {"get-item", "--item-id", "5.0"},
       R"({"error":"INVALID_ARGS","message":"Invalid arguments: missing or invalid item_id"})"},
      {"identifier_out_of_range",
       {"pay-order", "--order-id", "9223372036854775808"},
       R"({"error":"INVALID_ARGS","message":"Invalid arguments: missing or invalid order_id"})"},
      {"order_as_text",
       {"get-order", "--order-id", "x"},
       R"({"error":"INVALID_ARGS","message":"Invalid arguments: missing or invalid order_id"})"},
      {"conversation_as_text",
       {"get-messages", "--conversation-id", "abc", "--limit", "5"},
       R"({"error":"INVALID_ARGS","message":"Invalid arguments: missing or invalid conversation_id"})"},
      {"item_with_a_fraction",
       {"update-item", "--item-id", "1.5", "--price", "3"},
       R"({"error":"INVALID_ARGS","message":"Invalid arguments: missing or invalid item_id"})"},
      {"category_not_an_integer",
       {"publish-item", "--title", "t", "--description", "d", "--price", "1", "--category-id", "abc"},
       R"({"error":"INVALID_ARGS","message":"Invalid arguments: missing or invalid category_id"})"},
      // Text that fits no type reaches the handler as a string, which withdraws only a number.
      {"amount_not_a_number",
       {"wallet-withdraw", "--amount", "ten"},
       R"({"error":"INVALID_ARGS","message":"Invalid arguments: missing amount"})"},
      // A quantity that is not a whole number would order another amount than asked: refused.
      {"quantity_with_a_fraction",
       {"place-order", "--item-id", "4", "--quantity", "2.5"},
       R"({"error":"INVALID_ARGS","message":"Invalid arguments: missing or invalid quantity"})"},
      {"quantity_as_text",
       {"place-order", "--item-id", "4", "--quantity", "three"},
       R"({"error":"INVALID_ARGS","message":"Invalid arguments: missing or invalid quantity"})"},
  };
  // No answers are scripted because no run should get as far as asking. All rows share this
  // server, which lets the single check after the loop cover them together.
  const ScriptedServer server(std::vector<ScriptedAnswer>{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult run = test::run_process(test::KESTROVA, c.args, env_for(server));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, std::string(c.envelope) + "\n");
    EXPECT_EQ(run.out, "");
  }
  // The count is the total over all rows and the trace has gone out of scope by now, so a failure
  // here does not say which row sent something.
  EXPECT_EQ(server.requests().size(), 0u);
}

// Option text that fits no type travels as a string (a number word that is not finite as null),
// and the marketplace decides: what reaches the wire, for every other numeric option.
TEST(ToolsEndToEnd, TextThatFitsNoTypeTravelsAsAString) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string_view target;
    std::string_view body;  // empty: none
  };
  // What happens to a non-finite number depends on where it would go. As null it vanishes from a
  // query, as min_price_nan shows, and from an update, which leaves the body {}; publish-item
  // keeps the key and sends "price":null. Other text survives as typed: "5.0" is not shortened to
  // 5, the twenty nines keep every digit instead of being rounded, and "1,5" changes only through
  // URL encoding, to 1%2C5.
  const Case cases[] = {
      {"min_price_text",
       {"search-items", "--min-price", "abc"},
       "/api/v1/items?limit=20&min_price=abc&sort=newest",
       ""},
      {"min_price_nan", {"search-items", "--min-price", "nan"}, "/api/v1/items?limit=20&sort=newest", ""},
      {"max_price_text",
       {"search-items", "--max-price", "1,5"},
       "/api/v1/items?limit=20&max_price=1%2C5&sort=newest",
       ""},
      {"limit_with_a_fraction", {"search-items", "--limit", "5.0"}, "/api/v1/items?limit=5.0&sort=newest", ""},
      {"limit_past_64_bits",
       {"search-items", "--limit", "99999999999999999999"},
       "/api/v1/items?limit=99999999999999999999&sort=newest",
       ""},
      {"category_text",
       {"search-items", "--category-id", "abc"},
       "/api/v1/items?category_id=abc&limit=20&sort=newest",
       ""},
      {"messages_limit_text",
       {"get-messages", "--conversation-id", "7", "--limit", "x"},
       "/api/v1/conversations/7/messages?limit=x",
       ""},
      {"publish_price_text",
       {"publish-item", "--title", "t", "--description", "d", "--price", "abc", "--category-id", "3"},
       "/api/v1/items",
       R"({"category_id":3,"description":"d","price":"abc","title":"t"})"},
      {"publish_price_infinite",
       {"publish-item", "--title", "t", "--description", "d", "--price", "-inf", "--category-id", "3"},
       "/api/v1/items",
       R"({"category_id":3,"description":"d","price":null,"title":"t"})"},
      {"update_price_text",
       {"update-item", "--item-id", "9", "--price", "12 CNY"},
       "/api/v1/items/9",
       R"({"price":"12 CNY"})"},
      {"update_price_nan", {"update-item", "--item-id", "9", "--price", "NaN"}, "/api/v1/items/9", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is created inside the loop, since each row checks for exactly one recorded
    // request and a shared record would grow from row to row.
    const ScriptedServer server(std::vector<ScriptedAnswer>{ScriptedAnswer::json(200, std::string(OK_BODY))});
    const ProcessResult run = test::run_process(test::KESTROVA, c.args, env_for(server));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string(OK_BODY) + "\n");
    const std::vector<RecordedRequest> received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].target, c.target);
    // For the GET rows the expected body is the empty string, so this also checks that they send
    // no body.
    EXPECT_EQ(received[0].body, c.body);
  }
}

// The service's answer to such a value decides, as for any other: here a 422 naming it.
TEST(ToolsEndToEnd, TheMarketplaceJudgesTextThatFitsNoType) {
  const ScriptedServer server(std::vector<ScriptedAnswer>{
      ScriptedAnswer::json(422, R"({"detail":[{"loc":["query","min_price"],"msg":"value is not a valid float"}]})")});
  const ProcessResult run = test::run_process(test::KESTROVA, {"search-items", "--min-price", "abc"}, env_for(server));
  EXPECT_EQ(run.status, 1);
  // The service's detail is JSON placed inside a JSON string, so its quotes appear escaped in the
  // envelope. The validation row in the status table shows that its keys are written in sorted
  // order too; here they already arrive that way.
  EXPECT_EQ(run.err, R"({"error":"INVALID_ARGS","message":"Invalid arguments: [{\"loc\":[\"query\",\"min_price\"],)"
                     R"(\"msg\":\"value is not a valid float\"}]"})"
                     "\n");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ToolsEndToEnd, AuthorizationHeaderFollowsTheToken) {
  struct Case {
    std::string_view name;
    std::optional<std::string> token;
    std::optional<std::string> expected;  // nothing: no authorization header at all
  };
  // A token that cannot be used does not stop the run: the request goes out without the header and
  // the service's answer counts. "tok\n" is dropped whole rather than trimmed to "tok". The last
  // row holds the two UTF-8 bytes of a non-ASCII letter, which must arrive unchanged.
  const Case cases[] = {
      {"no_token", std::nullopt, std::nullopt},
      {"empty_token", std::string(), std::nullopt},
      {"trailing_line_feed", std::string("tok\n"), std::nullopt},
      {"non_ascii_bytes_as_is", std::string("t\xC3\xB6k"), std::string("Agent t\xC3\xB6k")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptedServer server(std::vector<ScriptedAnswer>{ScriptedAnswer::json(200, "{}")});
    const ProcessResult run = test::run_process(test::KESTROVA, {"get-wallet"}, env_for(server, c.token));
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<RecordedRequest> received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    // Both sides are optional, so std::nullopt matches only a header that is absent, not one with
    // an empty value.
    EXPECT_EQ(received[0].header("authorization"), c.expected);
    EXPECT_EQ(received[0].header_count("authorization"), c.expected ? 1u : 0u);
  }
}

// Shows what a user sees when the token is dropped as above: nothing is reported locally, and the
// message and exit status 2 come from the service's 401, just as for a token it rejects.
TEST(ToolsEndToEnd, UnusableTokenMeetsTheServiceRefusal) {
  const ScriptedServer server(std::vector<ScriptedAnswer>{ScriptedAnswer::json(401, "{}")});
  const ProcessResult run =
      test::run_process(test::KESTROVA, {"get-order", "--order-id", "1"}, env_for(server, "tok\n"));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "{\"error\":\"UNAUTHORIZED\",\"message\":\"Agent token invalid or expired\"}\n");
  EXPECT_EQ(run.out, "");
  // Guards the index in the next line, which would be out of range if no request had arrived.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header_count("authorization"), 0u);
}

// ping shows the base URL as its requests use it: the trailing slashes they drop are not shown.
TEST(ToolsEndToEnd, PingShowsTheBaseUrlAsUsed) {
  // One slash, two slashes and none must all give the same result: /api in the printed line and
  // /api/health on the wire, with no doubled slash between them.
  for (const std::string_view suffix : {"/api/", "/api//", "/api"}) {
    SCOPED_TRACE(suffix);
    const ScriptedServer server(std::vector<ScriptedAnswer>{ScriptedAnswer::json(200, "{}")});
    // The address comes from the option this time and the test adds nothing to the environment, so
    // ping is also shown to work without a token from the test.
    const ProcessResult run =
        test::run_process(test::KESTROVA, {"ping", "--base-url", server.url() + std::string(suffix)}, {});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, R"({"backend":")" + server.url() + R"(/api","health":{},"status":"pong"})" + "\n");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/api/health");
  }
}

TEST(ToolsEndToEnd, UnreachableServiceIsAServerError) {
  // Declared outside the block so that the address outlives the server it belonged to.
  std::string closed_base;
  {
    // This server exists only to obtain a well-formed local address. It is destroyed at the end of
    // the block, before ping runs, so the program finds nobody serving there.
    const ScriptedServer gone(std::vector<ScriptedAnswer>{});
    closed_base = gone.url() + "/api";
  }
  ChildEnv env;
  env.set["TARVENNA_BASE_URL"] = closed_base;
  const ProcessResult run = test::run_process(test::KESTROVA, {"ping"}, env);
  // A failed connection gives the same status and envelope as a 500 from the service, so a caller
  // handles both in one way.
  EXPECT_EQ(run.status, 8);
  EXPECT_EQ(run.err, "{\"error\":\"SERVER_ERROR\",\"message\":\"Platform error. Please retry later\"}\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace kestrova
