// RestClient: configuration, the headers of its HTTP clients, endpoint URLs and request execution.
#include <kestrova/json.hpp>
#include <kestrova/rest_client.hpp>

#include "fake_transport.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {
namespace {

// Drives RestClient over a fake transport that gives back answers or failures set beforehand and
// records the requests it receives, so no test needs a network. The first tests cover what
// construction fixes: the base URL, the URLs joined to it and the headers a request starts with.
// The later ones share a fixture and follow one POST through execute(), which returns the response
// as it came, and send_json(), which turns status and body into JSON or an ApiError. The answer or
// failure has to be set on the transport before the call that meets it.
const HttpHeader ACCEPT{"accept", "*/*"};

TEST(RestClientConfig, AbsentValuesTakeDefaultsAndGivenOnesAreKept) {
  struct Case {
    std::string_view name;
    std::optional<std::string> base_url;
    std::string expected_base;
  };
  // An absent base URL and an empty one are different inputs: std::nullopt selects
  // DEFAULT_BASE_URL, while an empty string is kept and stays empty. The trailing slash of the
  // third row also survives in base_url(); it is dropped when an endpoint URL is built, not when
  // the client is.
  const Case cases[] = {
      {"absent", std::nullopt, std::string(DEFAULT_BASE_URL)},
      {"empty_kept", std::string(), ""},
      {"given_kept", std::string("http://127.0.0.1:8080/api/"), "http://127.0.0.1:8080/api/"},
  };
  test::FakeTransport transport;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RestClient client(transport, c.base_url, std::nullopt);
    EXPECT_EQ(client.base_url(), c.expected_base);
  }
  // The default ends in "/api" without a slash, so a path such as "/v1/items" joins it with one
  // slash between them.
  EXPECT_EQ(DEFAULT_BASE_URL.substr(0, 8), "https://");
  EXPECT_TRUE(DEFAULT_BASE_URL.ends_with("/api"));
}

TEST(RestClientConfig, EndpointUrlJoinsThePathAfterTheBaseUrlsTrailingSlashes) {
  struct Case {
    std::string_view name;
    std::string base_url;
    std::string_view path;
    std::string_view expected;
  };
  const Case cases[] = {
      {"plain", "https://example.test/api", "/v1/items", "https://example.test/api/v1/items"},
      {"trailing_slash_dropped", "https://example.test/api/", "/v1/items", "https://example.test/api/v1/items"},
      {"trailing_slashes_dropped", "https://example.test/api///", "/health", "https://example.test/api/health"},
      {"host_only_with_slash", "http://127.0.0.1:8080/", "/health", "http://127.0.0.1:8080/health"},
      {"inner_slashes_kept", "https://example.test//api", "/health", "https://example.test//api/health"},
      {"empty_base", "", "/health", "/health"},
      {"no_scheme", "example.test", "/health", "example.test/health"},
  };
  test::FakeTransport transport;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RestClient client(transport, c.base_url, std::nullopt);
    EXPECT_EQ(client.endpoint_url(c.path), c.expected);
  }
}

TEST(RestClientHeaders, AuthorizationOnlyForASendableNonEmptyToken) {
  struct Case {
    std::string_view name;
    std::optional<std::string> token;
    std::vector<HttpHeader> expected;
  };
  // A token with a control byte drops the whole authorization header, but the request still goes
  // out with accept alone. The tab is the one control byte let through; 0x1F and 0x7F mark the
  // edges of the refused ranges. Blanks are not trimmed, so " a b " follows "Agent " with two
  // spaces in a row. The NUL row passes its length of 4, since without it the string would end at
  // "ab" and be a sendable token.
  const Case cases[] = {
      {"absent", std::nullopt, {ACCEPT}},
      {"empty", std::string(), {ACCEPT}},
      {"plain", std::string("abc.DEF-123"), {ACCEPT, {"authorization", "Agent abc.DEF-123"}}},
      {"blanks_kept", std::string(" a b "), {ACCEPT, {"authorization", "Agent  a b "}}},
      {"tab_allowed", std::string("a\tb"), {ACCEPT, {"authorization", "Agent a\tb"}}},
      {"non_ascii_as_is", std::string("t\xC3\xB6k\xFF"), {ACCEPT, {"authorization", "Agent t\xC3\xB6k\xFF"}}},
      {"trailing_line_feed", std::string("abc\n"), {ACCEPT}},
      {"carriage_return", std::string("ab\rc"), {ACCEPT}},
      {"nul_byte", std::string("ab\0c", 4), {ACCEPT}},
      {"delete_byte", std::string("ab\x7F"), {ACCEPT}},
      {"unit_separator", std::string("ab\x1F"), {ACCEPT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each row keeps the recorded list down to this row's single ping.
    test::FakeTransport transport;
    transport.answer(200, "{}");
    const RestClient client(transport, std::nullopt, c.token);
    (void)client.ping();
    const std::vector<HttpRequest> sent = transport.requests();
    ASSERT_EQ(sent.size(), 1u);
    // Comparing the vectors checks order as well as content: accept comes first, authorization
    // after it.
    EXPECT_EQ(sent.front().headers, c.expected);
  }
}

TEST(RestClientHeaders, RequestsCarryTheClientDefaultsAndTimeLimit) {
  test::FakeTransport transport;
  const RestClient client(transport, std::string("http://127.0.0.1:1"), std::string("tok"));
  // request() builds the request without sending it, so no answer is set on the transport here.
  // Body and content type stay unset until the caller fills them in.
  const HttpRequest request =
      client.http_client(RestClient::UPLOAD_TIMEOUT_SECS).request(HttpMethod::Put, client.endpoint_url("/v1/x"));
  EXPECT_EQ(request.method, HttpMethod::Put);
  EXPECT_EQ(request.url, "http://127.0.0.1:1/v1/x");
  EXPECT_EQ(request.headers, (std::vector<HttpHeader>{ACCEPT, {"authorization", "Agent tok"}}));
  EXPECT_EQ(request.timeout_secs, 60u);
  EXPECT_FALSE(request.body.has_value());
  EXPECT_EQ(request.content_type, "");
}

// The transport is declared before the client because members are initialised in that order and
// the client is built on it. Tests set answers on this same object after the client exists.
class RestClientExecution : public ::testing::Test {
 protected:
  test::FakeTransport transport;
  RestClient client{transport, std::string("http://127.0.0.1:1/api"), std::string("tok")};

  // Gives a request with each field filled, including the body and content type that http_client()
  // leaves empty, so a field lost on the way to the transport shows up in a comparison.
  HttpRequest sample_request() const {
    HttpRequest request =
        client.http_client(RestClient::DEFAULT_TIMEOUT_SECS).request(HttpMethod::Post, client.endpoint_url("/v1/o"));
    request.body = R"({"a":1})";
    request.content_type = "application/json";
    return request;
  }
};

TEST_F(RestClientExecution, TheRequestReachesTheTransportUnchanged) {
  transport.answer(200, "{}");
  const HttpRequest request = sample_request();
  ASSERT_TRUE(client.send_json(request, ErrorKind::ItemNotFound).has_value());
  const std::vector<HttpRequest> sent = transport.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, request.method);
  EXPECT_EQ(sent[0].url, request.url);
  EXPECT_EQ(sent[0].headers, request.headers);
  EXPECT_EQ(sent[0].body, request.body);
  EXPECT_EQ(sent[0].content_type, request.content_type);
  EXPECT_EQ(sent[0].timeout_secs, request.timeout_secs);
}

TEST_F(RestClientExecution, ExecuteHandsBackTheWholeResponse) {
  // Status 418 is no success, yet execute() still reports a value: an HTTP error status counts as
  // a response at this level, and judging it is left to send_json().
  transport.answer(418, "short and stout", {{"X-Kind", "teapot"}});
  const Result<HttpResponse> response = client.execute(sample_request());
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 418);
  EXPECT_EQ(response->body, "short and stout");
  EXPECT_EQ(response->headers, (std::vector<HttpHeader>{{"X-Kind", "teapot"}}));
}

// Each failure keeps whether the request may have reached the marketplace: only a bad URL, a
// refused connection and a failed handshake are sure to have sent nothing.
TEST_F(RestClientExecution, EveryTransportFailureIsAPlatformErrorThatSaysWhetherAnythingWasSent) {
  struct Case {
    TransportFailure failure;
    Delivery delivery;
  };
  constexpr Case CASES[] = {
      {TransportFailure::BadUrl, Delivery::NotSent},
      {TransportFailure::Connect, Delivery::NotSent},
      {TransportFailure::Tls, Delivery::NotSent},
      {TransportFailure::Timeout, Delivery::Unknown},
      {TransportFailure::TooManyRedirects, Delivery::Unknown},
      {TransportFailure::UnsafeRedirect, Delivery::Unknown},
      {TransportFailure::BrokenResponse, Delivery::Unknown},
      {TransportFailure::Other, Delivery::Unknown},
  };
  for (const Case& c : CASES) {
    // The enum value is traced as a number because the rows carry no name of their own.
    SCOPED_TRACE(static_cast<int>(c.failure));
    transport.fail(c.failure);
    const Result<HttpResponse> executed = client.execute(sample_request());
    ASSERT_FALSE(executed.has_value());
    EXPECT_EQ(executed.error(), ApiError::platform_error(c.delivery));

    // The failure is set again so that the second call meets it too, without relying on the first
    // having left it in place. The OrderNotFound kind passed to send_json() must not show in the
    // error, as no 404 was received.
    transport.fail(c.failure);
    const Result<Json> decoded = client.send_json(sample_request(), ErrorKind::OrderNotFound);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), ApiError::platform_error(c.delivery));
  }
}

TEST_F(RestClientExecution, SendJsonDecidesTheOutcomeWithTheGivenNotFoundKind) {
  struct Case {
    std::string_view name;
    HttpResponse response;
    ErrorKind not_found_kind;
    std::optional<std::string_view> value;  // compact text of the result, or nothing for an error
    // Exactly one of value and error is set in each row; the loop picks its branch by value and
    // then dereferences error unchecked.
    std::optional<ApiError> error;
  };
  // The not-found kind matters for the two 404 rows alone, where it selects both the error kind
  // and its message. A 200 without a body is an error with unknown delivery, because the server
  // may have acted on the request although its answer cannot be read. A 400 becomes a refusal
  // holding the status, and a 422 passes the text of its "detail" member on as the message.
  const Case cases[] = {
      {"created_json", {201, {}, R"( {"id": 5} )"}, ErrorKind::ItemNotFound, R"({"id":5})", std::nullopt},
      {"ok_empty_body",
       {200, {}, ""},
       ErrorKind::ItemNotFound,
       std::nullopt,
       ApiError::platform_error(Delivery::Unknown)},
      {"server_error_503",
       {503, {}, "{}"},
       ErrorKind::ItemNotFound,
       std::nullopt,
       ApiError::platform_error(Delivery::Unknown)},
      {"bad_request_400", {400, {}, "{}"}, ErrorKind::ItemNotFound, std::nullopt, ApiError::refused(Refusal{400, {}})},
      {"order_404",
       {404, {}, ""},
       ErrorKind::OrderNotFound,
       std::nullopt,
       ApiError(ErrorKind::OrderNotFound, "Order not found")},
      {"conversation_404",
       {404, {}, ""},
       ErrorKind::ConversationNotFound,
       std::nullopt,
       ApiError(ErrorKind::ConversationNotFound, "Conversation not found")},
      {"validation_422",
       {422, {}, R"({"detail":"price must be positive"})"},
       ErrorKind::ItemNotFound,
       std::nullopt,
       ApiError::invalid_args("price must be positive")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport.answer(c.response);
    const Result<Json> result = client.send_json(sample_request(), c.not_found_kind);
    if (c.value) {
      ASSERT_TRUE(result.has_value());
      // Writing the result back out removes the blanks of the received body, so R"( {"id": 5} )"
      // compares as {"id":5}.
      EXPECT_EQ(write_json(*result), *c.value);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    }
  }
}

}  // namespace
}  // namespace kestrova
