// The endpoint operations of RestClient: what each one sends and how it shapes what comes back.
#include <kestrova/json.hpp>
#include <kestrova/rest_client.hpp>

#include "fake_transport.hpp"
#include "test_values.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {
namespace {

// Runs RestClient operations against a fake transport that hands back a prepared answer and
// records the requests it was given. A shared table holds, for one call per row, the expected
// request and the error kind expected for a 404; two tests walk it, one answering 200 and the
// other 404. The remaining tests look mostly at results: decoded bodies, search queries, the
// object ping builds and what delisting reports. The answer is set before the call is made. Loops
// build a new transport and client for each row, so the recorded requests start empty.
constexpr std::string_view ENDPOINTS_BASE = "http://127.0.0.1:9/api";

// The transport is declared before the client because members are initialised in declaration order
// and the client's initialiser uses it.
class EndpointsTest : public ::testing::Test {
 protected:
  test::FakeTransport transport;
  RestClient client{transport, std::string(ENDPOINTS_BASE), std::string("tok-1")};

  // The one request sent so far (fails the test when there is not exactly one).
  HttpRequest only_request() const {
    // An ASSERT cannot be used here because it returns without a value, so a wrong count is
    // recorded as a failure and the function goes on.
    const std::vector<HttpRequest> sent = transport.requests();
    EXPECT_EQ(sent.size(), 1u);
    // Calling front() on an empty vector is undefined, so with nothing sent the caller gets a
    // blank request to compare.
    return sent.empty() ? HttpRequest{} : sent.front();
  }
};

using Call = std::function<Result<Json>(const RestClient&)>;

struct RequestCase {
  std::string_view name;
  // The client is a parameter, so a row is tied to no client and both tests can run it against a
  // new one.
  Call call;
  HttpMethod method;
  std::string_view path;                 // after the base URL, query included
  std::optional<std::string_view> body;  // nothing: no body and no content type
  // Expected kind for a 404. It follows what the operation looks up: contact_seller and
  // place_order give ItemNotFound because they name an item, pay_order gives OrderNotFound, and
  // ping and the wallet calls also give ItemNotFound.
  ErrorKind not_found_kind;
};

// The table is built on the first call and shared by reference afterwards. Its string views point
// at literals, which live as long as the program.
const std::vector<RequestCase>& request_cases() {
  // Paths and bodies are compared as exact text, so details of the writing count.
  // wallet_withdraw(10) must send 10.0, a null credential is sent as null and not left out, and an
  // update without changes still sends {}, while confirm_order and reveal_credential are POSTs
  // with no body at all.
  static const std::vector<RequestCase> cases = {
      {"ping", [](const RestClient& c) { return c.ping(); }, HttpMethod::Get, "/health", std::nullopt,
       ErrorKind::ItemNotFound},
      {"search_items",
       [](const RestClient& c) { return c.search_items(test::json_of(R"({"keyword":"red bike","limit":20})")); },
       HttpMethod::Get, "/v1/items?keyword=red+bike&limit=20", std::nullopt, ErrorKind::ItemNotFound},
      {"get_item", [](const RestClient& c) { return c.get_item(12); }, HttpMethod::Get, "/v1/items/12", std::nullopt,
       ErrorKind::ItemNotFound},
      {"get_item_negative", [](const RestClient& c) { return c.get_item(-5); }, HttpMethod::Get, "/v1/items/-5",
       std::nullopt, ErrorKind::ItemNotFound},
      {"list_categories", [](const RestClient& c) { return c.list_categories(); }, HttpMethod::Get, "/v1/categories",
       std::nullopt, ErrorKind::ItemNotFound},
      {"get_order", [](const RestClient& c) { return c.get_order(42); }, HttpMethod::Get, "/v1/orders/42", std::nullopt,
       ErrorKind::OrderNotFound},
      {"get_wallet", [](const RestClient& c) { return c.get_wallet(); }, HttpMethod::Get, "/v1/wallet", std::nullopt,
       ErrorKind::ItemNotFound},
      {"list_conversations", [](const RestClient& c) { return c.list_conversations(); }, HttpMethod::Get,
       "/v1/conversations", std::nullopt, ErrorKind::ItemNotFound},
      {"get_messages",
       [](const RestClient& c) {
         // The parameters are given as limit, before, but the query has before first because it
         // follows key order. The colons of the timestamp become %3A.
         return c.get_messages(7, test::json_of(R"({"limit":50,"before":"2024-01-01T00:00:00Z"})"));
       },
       HttpMethod::Get, "/v1/conversations/7/messages?before=2024-01-01T00%3A00%3A00Z&limit=50", std::nullopt,
       ErrorKind::ConversationNotFound},
      {"publish_item",
       [](const RestClient& c) {
         // Given as title, price, category_id and sent as category_id, price, title: the written
         // JSON has its keys sorted, which makes a comparison by text possible.
         return c.publish_item(test::json_of(R"({"title":"Lamp","price":12.5,"category_id":3})"));
       },
       HttpMethod::Post, "/v1/items", R"({"category_id":3,"price":12.5,"title":"Lamp"})", ErrorKind::ItemNotFound},
      {"update_item", [](const RestClient& c) { return c.update_item(9, test::json_of(R"({"title":"New"})")); },
       HttpMethod::Put, "/v1/items/9", R"({"title":"New"})", ErrorKind::ItemNotFound},
      {"update_item_empty", [](const RestClient& c) { return c.update_item(9, Json::object()); }, HttpMethod::Put,
       "/v1/items/9", "{}", ErrorKind::ItemNotFound},
      {"contact_seller", [](const RestClient& c) { return c.contact_seller(9, "hi"); }, HttpMethod::Post,
       "/v1/conversations/contact", R"({"body":{"text":"hi"},"item_id":9,"type":"text"})", ErrorKind::ItemNotFound},
      {"send_message", [](const RestClient& c) { return c.send_message(7, "say \"hi\"\n"); }, HttpMethod::Post,
       "/v1/conversations/7/messages", R"({"body":{"text":"say \"hi\"\n"},"type":"text"})",
       ErrorKind::ConversationNotFound},
      {"place_order", [](const RestClient& c) { return c.place_order(4, 1); }, HttpMethod::Post, "/v1/orders",
       R"({"item_id":4,"quantity":1})", ErrorKind::ItemNotFound},
      {"pay_order", [](const RestClient& c) { return c.pay_order(42); }, HttpMethod::Post, "/v1/orders/42/pay",
       R"({"payment_method":"wallet"})", ErrorKind::OrderNotFound},
      {"wallet_withdraw", [](const RestClient& c) { return c.wallet_withdraw(10); }, HttpMethod::Post,
       "/v1/wallet/withdraw", R"({"amount":10.0})", ErrorKind::ItemNotFound},
      {"wallet_withdraw_fraction", [](const RestClient& c) { return c.wallet_withdraw(0.01); }, HttpMethod::Post,
       "/v1/wallet/withdraw", R"({"amount":0.01})", ErrorKind::ItemNotFound},
      {"reveal_credential", [](const RestClient& c) { return c.reveal_credential(42); }, HttpMethod::Post,
       "/v1/orders/42/reveal-credential", std::nullopt, ErrorKind::OrderNotFound},
      {"confirm_order", [](const RestClient& c) { return c.confirm_order(42); }, HttpMethod::Post,
       "/v1/orders/42/confirm", std::nullopt, ErrorKind::OrderNotFound},
      {"deliver_credential",
       [](const RestClient& c) { return c.deliver_credential(42, test::json_of(R"(["user","pw"])")); },
       HttpMethod::Post, "/v1/orders/42/deliver", R"({"credential":["user","pw"]})", ErrorKind::OrderNotFound},
      {"deliver_credential_null", [](const RestClient& c) { return c.deliver_credential(42, Json()); },
       HttpMethod::Post, "/v1/orders/42/deliver", R"({"credential":null})", ErrorKind::OrderNotFound},
  };
  return cases;
}

TEST_F(EndpointsTest, EachOperationSendsItsRequest) {
  for (const RequestCase& c : request_cases()) {
    SCOPED_TRACE(c.name);
    test::FakeTransport fresh;
    const RestClient fresh_client(fresh, std::string(ENDPOINTS_BASE), std::string("tok-1"));
    // This body suits every row: ping needs an answer that is JSON, and the other operations
    // accept any JSON value.
    fresh.answer(200, R"({"ok":true})");
    // A failed ASSERT leaves the whole test, so the rows after it are not run; the trace names the
    // row that stopped it.
    ASSERT_TRUE(c.call(fresh_client).has_value());

    const std::vector<HttpRequest> sent = fresh.requests();
    ASSERT_EQ(sent.size(), 1u);
    const HttpRequest& request = sent.front();
    EXPECT_EQ(method_name(request.method), method_name(c.method));
    EXPECT_EQ(request.url, std::string(ENDPOINTS_BASE) + std::string(c.path));
    // The whole list is compared, so a further header, a missing one or another order fails. The
    // token tok-1 is sent with the prefix "Agent ", and the content type is not in this list but
    // in a field of its own.
    EXPECT_EQ(request.headers, (std::vector<HttpHeader>{{"accept", "*/*"}, {"authorization", "Agent tok-1"}}));
    EXPECT_EQ(request.timeout_secs, RestClient::DEFAULT_TIMEOUT_SECS);
    if (c.body) {
      ASSERT_TRUE(request.body.has_value());
      EXPECT_EQ(*request.body, *c.body);
      EXPECT_EQ(request.content_type, "application/json");
    } else {
      // An absent body differs from an empty one: the optional itself must be unset, and the
      // content type must then be empty too.
      EXPECT_FALSE(request.body.has_value());
      EXPECT_EQ(request.content_type, "");
    }
  }
}

TEST_F(EndpointsTest, A404ReportsTheOperationsNotFoundKind) {
  for (const RequestCase& c : request_cases()) {
    SCOPED_TRACE(c.name);
    test::FakeTransport fresh;
    // No token is given here, so the mapping of a 404 is shown not to depend on one.
    const RestClient fresh_client(fresh, std::string(ENDPOINTS_BASE), std::nullopt);
    fresh.answer(404, R"({"detail":"Not Found"})");
    const Result<Json> result = c.call(fresh_client);
    ASSERT_FALSE(result.has_value());
    // Only the kind is compared; the message that goes with a 404 is checked in the delist
    // failures below.
    EXPECT_EQ(result.error().kind(), c.not_found_kind);
  }
}

TEST_F(EndpointsTest, SuccessfulResponseIsReturnedUnchanged) {
  // The spaces and line breaks around and inside the body are there to be lost: unchanged means
  // the same JSON value, not the same bytes, so the result is compared after being written out
  // again.
  transport.answer(200, "\n  {\"id\": 12, \"price\": 1.5, \"tags\": [\"a\", null]}  \n");
  const Result<Json> result = client.get_item(12);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(write_json(*result), R"({"id":12,"price":1.5,"tags":["a",null]})");
}

TEST_F(EndpointsTest, SearchWithoutParamsHasNoQuery) {
  transport.answer(200, "[]");
  ASSERT_TRUE(client.search_items(Json::object()).has_value());
  // An empty object must not leave a bare question mark at the end of the URL.
  EXPECT_EQ(only_request().url, std::string(ENDPOINTS_BASE) + "/v1/items");
}

TEST_F(EndpointsTest, SearchQueryFollowsKeyOrderAndEncodesValues) {
  transport.answer(200, "[]");
  // The keys are deliberately out of order, and the keyword holds the awkward cases: & would split
  // the query and becomes %26, the space becomes +, and ü becomes its two UTF-8 bytes, %C3%BC.
  const Json params = test::json_of(R"({"sort":"newest","min_price":10.5,"category_id":3,"keyword":"a&b ü"})");
  ASSERT_TRUE(client.search_items(params).has_value());
  EXPECT_EQ(only_request().url,
            std::string(ENDPOINTS_BASE) + "/v1/items?category_id=3&keyword=a%26b+%C3%BC&min_price=10.5&sort=newest");
}

TEST_F(EndpointsTest, PingWrapsTheHealthAnswer) {
  transport.answer(200, R"({"ok": true})");
  const Result<Json> result = client.ping();
  ASSERT_TRUE(result.has_value());
  // The decoded answer sits under health, beside the base URL the client was built with and a
  // fixed status.
  EXPECT_EQ(write_json(*result), R"({"backend":"http://127.0.0.1:9/api","health":{"ok":true},"status":"pong"})");
}

TEST_F(EndpointsTest, PingFailsWhenHealthIsNotJson) {
  // An empty text is not a JSON value, so ping fails although the status is 200; delist_item
  // accepts the same answer.
  transport.answer(200, "");
  const Result<Json> result = client.ping();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ApiError::platform_error(Delivery::Unknown));
}

TEST_F(EndpointsTest, PingWithDefaultBaseUrlReportsIt) {
  test::FakeTransport fresh;
  const RestClient default_client(fresh, std::nullopt, std::nullopt);
  // A bare JSON string is a complete answer: health need not be an object.
  fresh.answer(200, R"("up")");
  const Result<Json> result = default_client.ping();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["backend"], std::string(DEFAULT_BASE_URL));
  // at() throws when nothing was sent, which fails the test instead of reading past the end.
  EXPECT_EQ(fresh.requests().at(0).url, std::string(DEFAULT_BASE_URL) + "/health");
}

TEST_F(EndpointsTest, DelistSucceedsOnAnyTwoHundredWithoutDecodingTheBody) {
  struct Case {
    std::string_view name;
    std::uint16_t status;
    std::string_view body;
  };
  // None of these bodies may influence the result, not even the valid JSON in the last row, whose
  // deleted member must not show up.
  constexpr Case CASES[] = {
      {"no_content", 204, ""},
      {"ok_empty", 200, ""},
      {"ok_not_json", 200, "<html>gone</html>"},
      {"ok_json", 200, R"({"deleted":true})"},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    test::FakeTransport fresh;
    const RestClient fresh_client(fresh, std::string(ENDPOINTS_BASE), std::string("tok-1"));
    fresh.answer(c.status, std::string(c.body));
    const Result<Json> result = fresh_client.delist_item(-7);
    ASSERT_TRUE(result.has_value());
    // The result is made from the id passed in, so -7 appears both here and in the URL.
    EXPECT_EQ(write_json(*result), R"({"item_id":-7,"status":"delisted"})");

    const std::vector<HttpRequest> sent = fresh.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, HttpMethod::Delete);
    EXPECT_EQ(sent[0].url, std::string(ENDPOINTS_BASE) + "/v1/items/-7");
    EXPECT_FALSE(sent[0].body.has_value());
  }
}

TEST_F(EndpointsTest, DelistFailuresAreMappedLikeAnyOtherOperation) {
  struct Case {
    std::string_view name;
    // Holds either a response or a transport failure, so one table covers both ways a call can go
    // wrong.
    test::FakeTransport::Answer answer;
    ApiError expected;
  };
  // Messages are the client's own: the server's detail "x" is dropped, while the 5 from
  // Retry-After is put into the text. A failed connection means the request was not sent; after a
  // 503 or a response cut short, whether it took effect stays unknown.
  const Case cases[] = {
      {"not_found", HttpResponse{404, {}, ""}, ApiError(ErrorKind::ItemNotFound, "Item not found or delisted")},
      {"unauthorized", HttpResponse{401, {}, R"({"detail":"x"})"},
       ApiError(ErrorKind::Unauthorized, "Agent token invalid or expired")},
      {"rate_limited", HttpResponse{429, {{"Retry-After", "5"}}, ""},
       ApiError(ErrorKind::RateLimited, "Rate limited. Retry after 5 seconds")},
      {"server_error", HttpResponse{503, {}, "{}"}, ApiError::platform_error(Delivery::Unknown)},
      {"transport_failure", std::unexpected(TransportFailure::Connect), ApiError::platform_error(Delivery::NotSent)},
      {"body_cut_short", std::unexpected(TransportFailure::BrokenResponse),
       ApiError::platform_error(Delivery::Unknown)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeTransport fresh;
    const RestClient fresh_client(fresh, std::string(ENDPOINTS_BASE), std::string("tok-1"));
    fresh.answer(c.answer);
    const Result<Json> result = fresh_client.delist_item(3);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
}

}  // namespace
}  // namespace kestrova
