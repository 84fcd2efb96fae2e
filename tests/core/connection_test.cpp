// The settling of the token and base URL shared by both programs: given value, then environment,
// and the settings no run may go ahead with.
#include <kestrova/connection.hpp>

#include "test_values.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {
namespace {

using test::Variables;
// One row of the table below: what settle_connection is given and what it must settle on. A token
// found nowhere is expected as an empty string, while a base URL found nowhere stays nullopt, so a
// missing URL can be told from an empty one.
struct SettleCase {
  std::string_view name;
  GivenConnection given;
  Variables env;
  std::string token;
  std::optional<std::string> base_url;
};

TEST(SettleConnection, GivenThenEnvironmentThenNothing) {
  // The hex escape ends at 'k', which is no hex digit, so this is the single byte 0xFF between
  // "to" and "ken". That byte cannot occur in UTF-8.
  const std::string not_utf8 = "to\xFFken";
  const Variables both_set = {{"TARVENNA_AGENT_TOKEN", "t-env"}, {"TARVENNA_BASE_URL", "http://env"}};
  // Presence decides, not content: a given "" beats "t-env", and a variable set to "" is kept. The
  // row with unusable variables shows that a variable is not judged once a given value has
  // replaced it.
  const SettleCase cases[] = {
      {"nothing anywhere", {}, {}, "", std::nullopt},
      {"environment", {}, both_set, "t-env", "http://env"},
      {"given values win", {"t-given", "http://given"}, both_set, "t-given", "http://given"},
      {"empty given values win", {"", ""}, both_set, "", ""},
      {"each value settles on its own", {std::nullopt, "http://given"}, both_set, "t-env", "http://given"},
      {"empty environment is kept", {}, {{"TARVENNA_AGENT_TOKEN", ""}, {"TARVENNA_BASE_URL", ""}}, "", ""},
      {"given values stand in for unusable variables",
       {"t-given", "http://given"},
       {{"TARVENNA_AGENT_TOKEN", not_utf8}, {"TARVENNA_BASE_URL", "http://env/\xFF?q#f"}},
       "t-given",
       "http://given"},
      {"trailing slashes are no fault", {std::nullopt, "http://given/api//"}, {}, "", "http://given/api//"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto connection = settle_connection(c.given, test::lookup_in(c.env));
    // ASSERT rather than EXPECT, because the lines below dereference the result. The message is
    // read only when the check fails, which is when there is an error to read.
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    EXPECT_EQ(connection->token, c.token);
    // Compares two optionals, so nullopt and "" count as different results.
    EXPECT_EQ(connection->base_url, c.base_url);
  }
}

// A row that must be refused. The message is compared whole, so it also pins which source is
// blamed: the option or the variable.
struct RefusalCase {
  std::string_view name;
  GivenConnection given;
  Variables env;
  std::string message;
};

// A variable that is set but unreadable is never taken for an unset one: that sent the token to
// the default marketplace, or the calls without it.
TEST(SettleConnection, RefusesUnreadableVariablesAndBaseUrlsWithAQueryOrFragment) {
  const std::string not_utf8 = "to\xFFken";
  // In "#frag?x=1" the '?' comes after the '#' and so belongs to the fragment, which is why the
  // fragment is reported. An empty query, a bare '?', is refused like a full one.
  const RefusalCase cases[] = {
      {"token variable not UTF-8",
       {std::nullopt, "http://given"},
       {{"TARVENNA_AGENT_TOKEN", not_utf8}},
       "TARVENNA_AGENT_TOKEN is set but its value is not valid UTF-8"},
      {"base URL variable not UTF-8",
       {"t", std::nullopt},
       {{"TARVENNA_BASE_URL", "http://127.0.0.1/api\xC3"}},
       "TARVENNA_BASE_URL is set but its value is not valid UTF-8"},
      {"the token is named first",
       {},
       {{"TARVENNA_AGENT_TOKEN", not_utf8}, {"TARVENNA_BASE_URL", not_utf8}},
       "TARVENNA_AGENT_TOKEN is set but its value is not valid UTF-8"},
      {"given base URL with a query",
       {std::nullopt, "http://host/api?x=1"},
       {},
       "invalid base URL in '--base-url <BASE_URL>': it has a query (from '?'), which a base URL may not have"},
      {"given base URL with an empty query",
       {std::nullopt, "http://host/api?"},
       {},
       "invalid base URL in '--base-url <BASE_URL>': it has a query (from '?'), which a base URL may not have"},
      {"given base URL with a fragment",
       {std::nullopt, "http://host/api#frag"},
       {},
       "invalid base URL in '--base-url <BASE_URL>': it has a fragment (from '#'), which a base URL may not have"},
      {"the first of the two is named",
       {std::nullopt, "http://host/api#frag?x=1"},
       {},
       "invalid base URL in '--base-url <BASE_URL>': it has a fragment (from '#'), which a base URL may not have"},
      {"variable base URL with a query",
       {},
       {{"TARVENNA_BASE_URL", "http://host/api?x=1"}},
       "invalid base URL in TARVENNA_BASE_URL: it has a query (from '?'), which a base URL may not have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto connection = settle_connection(c.given, test::lookup_in(c.env));
    // The error may be read only when there is no value, so a wrongly accepted row has to stop
    // here.
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().message, c.message);
  }
}

}  // namespace
}  // namespace kestrova
