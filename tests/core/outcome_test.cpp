// The outcome decision: which result or error kind and message every status, header set and body gives.
#include <kestrova/outcome.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {
namespace {

using Headers = std::vector<HttpHeader>;

// One row of a table: the response going in and the error that must come out. It is filled by
// position, so the field order is part of each table below, and the two defaulted fields stay last
// so that most rows can leave them out.
struct ErrorCase {
  std::string_view name;
  std::uint16_t status;
  std::string_view body;
  ErrorKind kind;
  std::string_view message;
  // No headers unless a row gives them. A row that needs only the field after this one still has
  // to write {} here, as the order and conversation rows for 404 do.
  Headers headers = {};
  // The kind the endpoint wants for a 404. Rows for other statuses leave the default, since their
  // expected kind does not depend on it.
  ErrorKind not_found_kind = ErrorKind::ItemNotFound;
};

// Runs both entry points: the decision for a non-2xx status is exactly map_http_error's error.
void expect_error(const ErrorCase& c) {
  // Puts the row's name into each failure below; without it, a failure would point at this shared
  // helper and not say which row was being run.
  SCOPED_TRACE(c.name);
  const ApiError mapped = map_http_error(c.status, c.headers, c.body, c.not_found_kind);
  EXPECT_EQ(mapped.kind(), c.kind) << wire_code(mapped.kind());
  EXPECT_EQ(mapped.message(), c.message);
  // Same four arguments as the call above, so a difference between the two results can only come
  // from the entry points themselves.
  const auto decided = decide_outcome(c.status, c.headers, c.body, c.not_found_kind);
  // A failed ASSERT returns from this helper only, so the caller's loop still runs its remaining
  // rows. It also guards the next line, which may read the error only when there is no value. The
  // decoded value is printed only on failure, which is exactly when one exists.
  ASSERT_FALSE(decided.has_value()) << write_json(*decided);
  // Compares whole errors, not just the kind and message checked above, so the two entry points
  // cannot drift apart in anything else that ApiError's equality covers.
  EXPECT_EQ(decided.error(), mapped);
}

// The fixed text of a platform error. Nothing from the response goes into it: a 500 with the
// detail "boom" gives this same message.
constexpr std::string_view PLATFORM = "Platform error. Please retry later";
// The 403 message when the body offers no usable reason. A usable one takes the place of
// "forbidden" after the same prefix.
constexpr std::string_view DENIED = "Permission denied: forbidden";

// Values are compared as compact text, so a row pins down both what was decoded and how it is
// written back: white space between tokens goes and object keys come out sorted. {"b":1,"a":[]}
// therefore has to be expected as {"a":[],"b":1}.
TEST(OutcomeDecision, SuccessStatusesGiveTheDecodedBody) {
  struct Case {
    std::string_view name;
    std::uint16_t status;
    std::string_view body;
    std::string_view value;  // compact text of the decoded value
  };
  // The number row guards against passing all numbers through one type. 18446744073709551615 is
  // 2^64 - 1, too large for a signed 64-bit integer and not exact as a double, while 12.0 must
  // keep its fraction and not turn into 12. The 299 row holds the upper edge of the success range.
  const Case cases[] = {
      {"object", 200, R"({"ok":true})", R"({"ok":true})"},
      {"created", 201, R"({"id":7})", R"({"id":7})"},
      {"last 2xx", 299, "[1,2]", "[1,2]"},
      {"white space around", 200, "\n  {\"b\":1,\"a\":[]}\r\n\t ", R"({"a":[],"b":1})"},
      {"bare string", 200, R"("pong")", R"("pong")"},
      {"null", 200, "null", "null"},
      {"number kinds kept", 200, R"({"f":12.0,"i":-3,"u":18446744073709551615})",
       R"({"f":12.0,"i":-3,"u":18446744073709551615})"},
      {"repeated key keeps the last", 200, R"({"a":1,"a":2})", R"({"a":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decided = decide_outcome(c.status, {}, c.body, ErrorKind::ItemNotFound);
    // This ASSERT stands in the test body itself, so a failing row ends the whole test. It has to
    // stop here because the next line dereferences the value.
    ASSERT_TRUE(decided.has_value()) << decided.error().message();
    EXPECT_EQ(write_json(*decided), c.value);
  }
}

// A 2xx body must be exactly one JSON value from start to end. These rows do not go through
// expect_error, because the agreement with map_http_error that it checks is stated for non-2xx
// statuses only.
TEST(OutcomeDecision, SuccessStatusWithoutOneJsonValueIsPlatformError) {
  // In the "second value" row the first object is complete and valid, yet the body is refused
  // because of what follows it. An empty body is refused too, even under 204, where HTTP allows no
  // content at all. The byte 0xFF can never occur in UTF-8, so that string is no valid JSON text.
  const ErrorCase cases[] = {
      {"empty 200", 200, "", ErrorKind::ServerError, PLATFORM},
      {"no content", 204, "", ErrorKind::ServerError, PLATFORM},
      {"blank only", 200, " \n", ErrorKind::ServerError, PLATFORM},
      {"html", 200, "<html>ok</html>", ErrorKind::ServerError, PLATFORM},
      {"second value", 200, R"({"a":1} {"b":2})", ErrorKind::ServerError, PLATFORM},
      {"trailing garbage", 200, R"({"a":1}x)", ErrorKind::ServerError, PLATFORM},
      {"truncated", 200, R"({"a":)", ErrorKind::ServerError, PLATFORM},
      {"invalid UTF-8", 200, "\"\xff\"", ErrorKind::ServerError, PLATFORM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes a not-found kind other than the usual default; the expected error below is the same
    // whatever the endpoint's kind is.
    const auto decided = decide_outcome(c.status, {}, c.body, ErrorKind::OrderNotFound);
    ASSERT_FALSE(decided.has_value());
    // The marketplace did what was asked; what came of it is lost.
    EXPECT_EQ(decided.error(), ApiError::platform_error(Delivery::Unknown));
  }
}

// Bodies and headers that mean something under another status must have no effect here. The 409
// row carries a scope error that only 403 acts on, and the 503 row a Retry-After that only 429
// copies.
TEST(OutcomeDecision, StatusesWithoutARuleArePlatformErrors) {
  // 199 and 300 are the neighbours of the success range. Their body {} would decode under a 200,
  // so these rows fail if either bound is off by one.
  const ErrorCase cases[] = {
      {"400 with a detail", 400, R"({"detail":"bad request"})", ErrorKind::ServerError, PLATFORM},
      {"402", 402, R"({"detail":"pay"})", ErrorKind::ServerError, PLATFORM},
      {"405", 405, "", ErrorKind::ServerError, PLATFORM},
      {"409", 409, R"({"detail":{"error":"insufficient_scope"}})", ErrorKind::ServerError, PLATFORM},
      {"428", 428, "", ErrorKind::ServerError, PLATFORM},
      {"500", 500, R"({"detail":"boom"})", ErrorKind::ServerError, PLATFORM},
      {"502", 502, "<html>bad gateway</html>", ErrorKind::ServerError, PLATFORM},
      {"503 with Retry-After", 503, "", ErrorKind::ServerError, PLATFORM, {{"Retry-After", "5"}}},
      {"1xx", 100, "", ErrorKind::ServerError, PLATFORM},
      {"3xx", 304, "", ErrorKind::ServerError, PLATFORM},
      {"199", 199, "{}", ErrorKind::ServerError, PLATFORM},
      {"300", 300, "{}", ErrorKind::ServerError, PLATFORM},
  };
  for (const auto& c : cases) expect_error(c);
}

// The message is fixed, so a server's own wording, such as "token revoked", never reaches the
// caller. The scope detail would select InsufficientScope under a 403; here the status decides
// before the body matters.
TEST(OutcomeDecision, Status401IgnoresBody) {
  const ErrorCase cases[] = {
      {"empty", 401, "", ErrorKind::Unauthorized, "Agent token invalid or expired"},
      {"with detail", 401, R"({"detail":"token revoked"})", ErrorKind::Unauthorized, "Agent token invalid or expired"},
      {"scope detail", 401, R"({"detail":{"error":"insufficient_scope","required":"x"}})", ErrorKind::Unauthorized,
       "Agent token invalid or expired"},
  };
  for (const auto& c : cases) expect_error(c);
}

// The status alone cannot tell what was missing, so the caller's kind decides both the resulting
// kind and its message. The body adds nothing: the order row's "Not Found" detail does not show up
// in the text.
TEST(OutcomeDecision, Status404UsesTheEndpointsNotFoundKind) {
  const ErrorCase cases[] = {
      {"item", 404, "", ErrorKind::ItemNotFound, "Item not found or delisted", {}, ErrorKind::ItemNotFound},
      {"order",
       404,
       R"({"detail":"Not Found"})",
       ErrorKind::OrderNotFound,
       "Order not found",
       {},
       ErrorKind::OrderNotFound},
      {"conversation",
       404,
       "",
       ErrorKind::ConversationNotFound,
       "Conversation not found",
       {},
       ErrorKind::ConversationNotFound},
  };
  for (const auto& c : cases) expect_error(c);
}

// A detail counts only as a member of a top-level object, and only if it is a string or an object.
// Anything else falls back to the plain refusal instead of being printed, unlike 422, where a null
// or a number is written out as JSON.
TEST(OutcomeDecision, Status403WithoutUsableDetailIsForbidden) {
  // Two rows place a scope error where it must not be found: at the top level beside no detail,
  // and inside an array under detail. Neither may turn the result into InsufficientScope. The
  // empty object is of a usable type but has no member to take a reason from.
  const ErrorCase cases[] = {
      {"empty body", 403, "", ErrorKind::Forbidden, DENIED},
      {"not JSON", 403, "Forbidden", ErrorKind::Forbidden, DENIED},
      {"no detail", 403, R"({"message":"nope"})", ErrorKind::Forbidden, DENIED},
      {"scope at top level only", 403, R"({"error":"insufficient_scope","required":["a"]})", ErrorKind::Forbidden,
       DENIED},
      {"array body", 403, R"([{"detail":"x"}])", ErrorKind::Forbidden, DENIED},
      {"detail null", 403, R"({"detail":null})", ErrorKind::Forbidden, DENIED},
      {"detail boolean", 403, R"({"detail":true})", ErrorKind::Forbidden, DENIED},
      {"detail number", 403, R"({"detail":5})", ErrorKind::Forbidden, DENIED},
      {"detail array", 403, R"({"detail":[{"error":"insufficient_scope"}]})", ErrorKind::Forbidden, DENIED},
      {"detail empty object", 403, R"({"detail":{}})", ErrorKind::Forbidden, DENIED},
  };
  for (const auto& c : cases) expect_error(c);
}

// A string detail is the reason itself and is never matched against the special error names, so
// "insufficient_scope" as plain text stays Forbidden. An empty string counts as no reason, whereas
// an empty message inside a detail object is kept as it is.
TEST(OutcomeDecision, Status403DetailText) {
  // In the raw string the \" pairs are JSON escapes, so the decoded reason holds bare quotes. The
  // expected text spells the ä as its UTF-8 bytes C3 A4.
  const ErrorCase cases[] = {
      {"reason", 403, R"({"detail":"Not the owner of this item"})", ErrorKind::Forbidden,
       "Permission denied: Not the owner of this item"},
      {"empty reason", 403, R"({"detail":""})", ErrorKind::Forbidden, DENIED},
      {"quotes and non-ASCII kept", 403, R"({"detail":"\"käufer\" only"})", ErrorKind::Forbidden,
       "Permission denied: \"k\xC3\xA4ufer\" only"},
      {"scope name as text is not special", 403, R"({"detail":"insufficient_scope"})", ErrorKind::Forbidden,
       "Permission denied: insufficient_scope"},
  };
  for (const auto& c : cases) expect_error(c);
}

// The exact, case-sensitive value of detail.error selects this kind, before message or code is
// considered. The required member then becomes text by its type: strings in a list are joined with
// ", ", a string is used as it is, and other values are written as compact JSON. Text that ends up
// empty becomes "unknown".
TEST(OutcomeDecision, Status403InsufficientScope) {
  // Stands for a required member that is absent or yields no text. An explicit null is different:
  // it is present, and is written as "null".
  constexpr std::string_view UNKNOWN = "Insufficient permissions. Required scope: unknown";
  // The rows with empty strings fix when the separator is written. ["",7,"b"] drops the 7, keeps
  // the empty first entry and gives ", b"; a joiner that adds the separator only once its output
  // has text would give "b". Likewise ["",""] gives ", ", which is not empty and so not "unknown",
  // while [""] gives nothing and is.
  const ErrorCase cases[] = {
      {"list joined", 403, R"({"detail":{"error":"insufficient_scope","required":["orders:create","payment:spend"]}})",
       ErrorKind::InsufficientScope, "Insufficient permissions. Required scope: orders:create, payment:spend"},
      {"one text", 403, R"({"detail":{"error":"insufficient_scope","required":"items:publish"}})",
       ErrorKind::InsufficientScope, "Insufficient permissions. Required scope: items:publish"},
      {"non-strings skipped", 403, R"({"detail":{"error":"insufficient_scope","required":["a",3,null,"b"]}})",
       ErrorKind::InsufficientScope, "Insufficient permissions. Required scope: a, b"},
      {"empty strings joined", 403, R"({"detail":{"error":"insufficient_scope","required":["",""]}})",
       ErrorKind::InsufficientScope, "Insufficient permissions. Required scope: , "},
      {"empty string in the middle kept", 403, R"({"detail":{"error":"insufficient_scope","required":["a","","b"]}})",
       ErrorKind::InsufficientScope, "Insufficient permissions. Required scope: a, , b"},
      {"empty string first kept", 403, R"({"detail":{"error":"insufficient_scope","required":["",7,"b"]}})",
       ErrorKind::InsufficientScope, "Insufficient permissions. Required scope: , b"},
      {"one empty string", 403, R"({"detail":{"error":"insufficient_scope","required":[""]}})",
       ErrorKind::InsufficientScope, UNKNOWN},
      {"absent", 403, R"({"detail":{"error":"insufficient_scope"}})", ErrorKind::InsufficientScope, UNKNOWN},
      {"empty list", 403, R"({"detail":{"error":"insufficient_scope","required":[]}})", ErrorKind::InsufficientScope,
       UNKNOWN},
      {"numbers only", 403, R"({"detail":{"error":"insufficient_scope","required":[1,2]}})",
       ErrorKind::InsufficientScope, UNKNOWN},
      {"empty text", 403, R"({"detail":{"error":"insufficient_scope","required":""}})", ErrorKind::InsufficientScope,
       UNKNOWN},
      {"number as JSON", 403, R"({"detail":{"error":"insufficient_scope","required":5}})", ErrorKind::InsufficientScope,
       "Insufficient permissions. Required scope: 5"},
      {"null as JSON", 403, R"({"detail":{"error":"insufficient_scope","required":null}})",
       ErrorKind::InsufficientScope, "Insufficient permissions. Required scope: null"},
      {"object as compact JSON", 403, R"({"detail":{"error":"insufficient_scope","required":{"b": 1, "a": "x"}}})",
       ErrorKind::InsufficientScope, R"(Insufficient permissions. Required scope: {"a":"x","b":1})"},
      {"error wins over message", 403, R"({"detail":{"error":"insufficient_scope","message":"m","required":["s"]}})",
       ErrorKind::InsufficientScope, "Insufficient permissions. Required scope: s"},
      {"letter case matters", 403, R"({"detail":{"error":"Insufficient_Scope","required":["s"]}})",
       ErrorKind::Forbidden, "Permission denied: Insufficient_Scope"},
      {"code never selects", 403, R"({"detail":{"code":"insufficient_scope","required":["s"]}})", ErrorKind::Forbidden,
       "Permission denied: insufficient_scope"},
  };
  for (const auto& c : cases) expect_error(c);
}

// Two error names lead to the same kind, again matched with letter case; SANDBOX_LIMIT is only a
// generic reason. The limit is shown as text whatever its type, with strings unquoted and numbers,
// null and objects as JSON.
TEST(OutcomeDecision, Status403SandboxLimit) {
  // Only a missing limit reads "unknown". An empty string is kept and leaves "(limit: )", unlike
  // an empty required scope, which does become "unknown", so the two members cannot share one
  // fallback rule.
  const ErrorCase cases[] = {
      {"number limit", 403, R"({"detail":{"error":"sandbox_limit","limit":5000}})", ErrorKind::AgentSandboxLimit,
       "Agent sandbox limit exceeded (limit: 5000)"},
      {"long name without limit", 403, R"({"detail":{"error":"agent_sandbox_limit"}})", ErrorKind::AgentSandboxLimit,
       "Agent sandbox limit exceeded (limit: unknown)"},
      {"empty text limit", 403, R"({"detail":{"error":"sandbox_limit","limit":""}})", ErrorKind::AgentSandboxLimit,
       "Agent sandbox limit exceeded (limit: )"},
      {"text limit", 403, R"({"detail":{"error":"agent_sandbox_limit","limit":"daily_spend"}})",
       ErrorKind::AgentSandboxLimit, "Agent sandbox limit exceeded (limit: daily_spend)"},
      {"fraction limit", 403, R"({"detail":{"error":"sandbox_limit","limit":12.5}})", ErrorKind::AgentSandboxLimit,
       "Agent sandbox limit exceeded (limit: 12.5)"},
      {"null limit", 403, R"({"detail":{"error":"sandbox_limit","limit":null}})", ErrorKind::AgentSandboxLimit,
       "Agent sandbox limit exceeded (limit: null)"},
      {"object limit", 403, R"({"detail":{"error":"sandbox_limit","limit":{"per_tx_limit":100}}})",
       ErrorKind::AgentSandboxLimit, R"j(Agent sandbox limit exceeded (limit: {"per_tx_limit":100}))j"},
      {"other case is generic", 403, R"({"detail":{"error":"SANDBOX_LIMIT","limit":1}})", ErrorKind::Forbidden,
       "Permission denied: SANDBOX_LIMIT"},
  };
  for (const auto& c : cases) expect_error(c);
}

// The members are tried in the order message, code, error, and the first one present settles the
// reason even if it is not a string. Looking on for a usable one would change results:
// {"code":"owner_only","message":null} must give the plain refusal, not "owner_only".
TEST(OutcomeDecision, Status403GenericReasonTakesFirstPresentMember) {
  // An empty message is still a string, so it is kept and the text ends right after "Permission
  // denied: ". Members outside the three, such as reason, are not consulted.
  const ErrorCase cases[] = {
      {"message first", 403, R"({"detail":{"code":"c","error":"e","message":"m"}})", ErrorKind::Forbidden,
       "Permission denied: m"},
      {"message null hides code", 403, R"({"detail":{"code":"owner_only","message":null}})", ErrorKind::Forbidden,
       DENIED},
      {"code alone", 403, R"({"detail":{"code":"owner_only"}})", ErrorKind::Forbidden, "Permission denied: owner_only"},
      {"empty message kept", 403, R"({"detail":{"code":"c","message":""}})", ErrorKind::Forbidden,
       "Permission denied: "},
      {"non-string code hides error", 403, R"({"detail":{"code":5,"error":"e"}})", ErrorKind::Forbidden, DENIED},
      {"error alone", 403, R"({"detail":{"error":"not_seller"}})", ErrorKind::Forbidden,
       "Permission denied: not_seller"},
      {"non-string error", 403, R"({"detail":{"error":["x"]}})", ErrorKind::Forbidden, DENIED},
      {"other members only", 403, R"({"detail":{"reason":"r","limit":3}})", ErrorKind::Forbidden, DENIED},
  };
  for (const auto& c : cases) expect_error(c);
}

// Once a top-level object has a detail, its value is always shown: a string as it is, even when
// empty, and anything else as compact JSON. The words "validation error" appear only when there is
// no detail to read, because the body is not JSON, not an object or lacks the member.
TEST(OutcomeDecision, Status422ValidationDetail) {
  // The list row is sent with msg, loc, type and expected as loc, msg, type, since writing sorts
  // the keys. In the last row \n is a JSON escape inside a raw string, and the message must hold
  // the real line break, not the escape.
  const ErrorCase cases[] = {
      {"not JSON", 422, "Unprocessable", ErrorKind::InvalidArgs, "Invalid arguments: validation error"},
      {"empty body", 422, "", ErrorKind::InvalidArgs, "Invalid arguments: validation error"},
      {"no detail", 422, R"({"error":"x"})", ErrorKind::InvalidArgs, "Invalid arguments: validation error"},
      {"array body", 422, R"(["detail"])", ErrorKind::InvalidArgs, "Invalid arguments: validation error"},
      {"text", 422, R"({"detail":"price must be positive"})", ErrorKind::InvalidArgs,
       "Invalid arguments: price must be positive"},
      {"empty text", 422, R"({"detail":""})", ErrorKind::InvalidArgs, "Invalid arguments: "},
      {"list of problems, keys sorted", 422,
       R"({"detail":[{"msg":"field required","loc":["body","price"],"type":"missing"}]})", ErrorKind::InvalidArgs,
       R"(Invalid arguments: [{"loc":["body","price"],"msg":"field required","type":"missing"}])"},
      {"null", 422, R"({"detail":null})", ErrorKind::InvalidArgs, "Invalid arguments: null"},
      {"number", 422, R"({"detail":42})", ErrorKind::InvalidArgs, "Invalid arguments: 42"},
      {"text with line break", 422, R"({"detail":"a\nb"})", ErrorKind::InvalidArgs, "Invalid arguments: a\nb"},
  };
  for (const auto& c : cases) expect_error(c);
}

// The header value is copied as text and never read as a number, so a date ends up in front of
// "seconds" unchanged. Without the header, or with a value holding a byte that is not allowed, the
// text says 60.
TEST(OutcomeDecision, Status429CopiesRetryAfter) {
  constexpr ErrorKind LIMITED = ErrorKind::RateLimited;
  // A bad byte discards the whole value: "5" followed by DEL gives 60, not 5. Tab and tilde (0x7E,
  // just below DEL) are kept, and an empty value is accepted, which leaves two spaces in the
  // message. The first Retry-After decides alone, so a bad one followed by "9" still gives 60.
  // Header names match in any letter case but only as a whole, so X-Retry-After does not count.
  const ErrorCase cases[] = {
      {"seconds", 429, "", LIMITED, "Rate limited. Retry after 120 seconds", {{"Retry-After", "120"}}},
      {"no header", 429, "", LIMITED, "Rate limited. Retry after 60 seconds"},
      {"empty value", 429, "", LIMITED, "Rate limited. Retry after  seconds", {{"Retry-After", ""}}},
      {"lower-case name", 429, "", LIMITED, "Rate limited. Retry after 7 seconds", {{"retry-after", "7"}}},
      {"upper-case name", 429, "", LIMITED, "Rate limited. Retry after 7 seconds", {{"RETRY-AFTER", "7"}}},
      {"date copied unparsed",
       429,
       "",
       LIMITED,
       "Rate limited. Retry after Wed, 21 Oct 2015 07:28:00 GMT seconds",
       {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
      {"tab and tilde kept", 429, "", LIMITED, "Rate limited. Retry after 1\t~ seconds", {{"Retry-After", "1\t~"}}},
      {"non-ASCII byte", 429, "", LIMITED, "Rate limited. Retry after 60 seconds", {{"Retry-After", "5\xC3\xA9"}}},
      {"DEL", 429, "", LIMITED, "Rate limited. Retry after 60 seconds", {{"Retry-After", "5\x7f"}}},
      {"control byte", 429, "", LIMITED, "Rate limited. Retry after 60 seconds", {{"Retry-After", "5\n"}}},
      {"first value only",
       429,
       "",
       LIMITED,
       "Rate limited. Retry after 5 seconds",
       {{"Retry-After", "5"}, {"Retry-After", "9"}}},
      {"bad first value is not skipped",
       429,
       "",
       LIMITED,
       "Rate limited. Retry after 60 seconds",
       {{"Retry-After", "\x01"}, {"Retry-After", "9"}}},
      {"other headers ignored",
       429,
       "",
       LIMITED,
       "Rate limited. Retry after 60 seconds",
       {{"X-Retry-After", "9"}, {"Retry-After-Ms", "9000"}}},
      {"body never read",
       429,
       R"({"detail":{"error":"sandbox_limit"}})",
       LIMITED,
       "Rate limited. Retry after 3 seconds",
       {{"Retry-After", "3"}}},
  };
  // Both entry points must receive the headers for these rows to hold, so this table also checks
  // that decide_outcome passes them on.
  for (const auto& c : cases) expect_error(c);
}

}  // namespace
}  // namespace kestrova
