// The error model: wire codes and exit statuses per kind, the shared constructors, the envelope.
#include <kestrova/api_error.hpp>
#include <kestrova/exit_status.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace kestrova {
namespace {

struct KindCase {
  ErrorKind kind;
  std::string_view wire_code;
  int exit_status;
};

constexpr KindCase KIND_CASES[] = {
    {ErrorKind::InvalidArgs, "INVALID_ARGS", 1},
    {ErrorKind::Unauthorized, "UNAUTHORIZED", 2},
    {ErrorKind::InsufficientScope, "INSUFFICIENT_SCOPE", 3},
    {ErrorKind::Forbidden, "FORBIDDEN", 9},
    {ErrorKind::AgentSandboxLimit, "AGENT_SANDBOX_LIMIT", 4},
    {ErrorKind::InsufficientBalance, "INSUFFICIENT_BALANCE", 5},
    {ErrorKind::RateLimited, "RATE_LIMITED", 6},
    {ErrorKind::ItemNotFound, "ITEM_NOT_FOUND", 7},
    {ErrorKind::OrderNotFound, "ORDER_NOT_FOUND", 7},
    {ErrorKind::ConversationNotFound, "CONVERSATION_NOT_FOUND", 7},
    {ErrorKind::ServerError, "SERVER_ERROR", 8},
};

TEST(ErrorKinds, EachKindHasItsWireCodeAndExitStatus) {
  std::set<std::string_view> codes;
  for (const auto& c : KIND_CASES) {
    SCOPED_TRACE(c.wire_code);
    EXPECT_EQ(wire_code(c.kind), c.wire_code);
    EXPECT_EQ(exit_status(c.kind), c.exit_status);
    codes.insert(wire_code(c.kind));
  }
  EXPECT_EQ(codes.size(), std::size(KIND_CASES));
}

TEST(ApiErrorMaking, InvalidArgsPrefixesTheDetailUnchanged) {
  struct Case {
    std::string_view name;
    std::string_view detail;
    std::string_view message;
  };
  const Case cases[] = {
      {"argument check", "missing or invalid item_id", "Invalid arguments: missing or invalid item_id"},
      {"empty detail keeps the blank", "", "Invalid arguments: "},
      {"no trimming", "  padded. ", "Invalid arguments:   padded. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = ApiError::invalid_args(c.detail);
    EXPECT_EQ(error.kind(), ErrorKind::InvalidArgs);
    EXPECT_EQ(error.message(), c.message);
  }
}

TEST(ApiErrorMaking, PlatformErrorHidesTheCause) {
  const auto error = ApiError::platform_error();
  EXPECT_EQ(error.kind(), ErrorKind::ServerError);
  EXPECT_EQ(error.message(), "Platform error. Please retry later");
}

TEST(ErrorEnvelope, IsOneCompactLineWithCodeAndMessage) {
  struct Case {
    std::string_view name;
    ApiError error;
    std::string_view line;
  };
  const Case cases[] = {
      {"rate limited",
       {ErrorKind::RateLimited, "Rate limited. Retry after 60 seconds"},
       R"({"error":"RATE_LIMITED","message":"Rate limited. Retry after 60 seconds"})"},
      {"order not found",
       {ErrorKind::OrderNotFound, "Order not found"},
       R"({"error":"ORDER_NOT_FOUND","message":"Order not found"})"},
      {"balance, made by hand",
       {ErrorKind::InsufficientBalance, "low"},
       R"({"error":"INSUFFICIENT_BALANCE","message":"low"})"},
      {"quotes and backslashes",
       {ErrorKind::Forbidden, R"(Permission denied: "seller" only \ owner)"},
       R"({"error":"FORBIDDEN","message":"Permission denied: \"seller\" only \\ owner"})"},
      {"line breaks and tab",
       {ErrorKind::InvalidArgs, "Invalid arguments: a\nb\r\nc\td"},
       R"({"error":"INVALID_ARGS","message":"Invalid arguments: a\nb\r\nc\td"})"},
      {"other control characters",
       {ErrorKind::InvalidArgs, std::string("x\x01\x1f\b\f", 5)},
       R"({"error":"INVALID_ARGS","message":"x\u0001\u001f\b\f"})"},
      {"slash, DEL and non-ASCII unchanged",
       {ErrorKind::Forbidden, "Permission denied: a/b\x7f caf\xC3\xA9 \xE2\x80\x94"},
       "{\"error\":\"FORBIDDEN\",\"message\":\"Permission denied: a/b\x7f caf\xC3\xA9 \xE2\x80\x94\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_json(c.error.error_envelope()), c.line);
  }
}

}  // namespace
}  // namespace kestrova
