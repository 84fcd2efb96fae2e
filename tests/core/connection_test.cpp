// The settling of the token and base URL shared by both programs: given value, then environment.
#include <kestrova/connection.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {
namespace {

struct SettleCase {
  std::string_view name;
  GivenConnection given;
  std::map<std::string, std::string, std::less<>> env;
  std::string token;
  std::optional<std::string> base_url;
};

TEST(SettleConnection, GivenThenValidEnvironmentThenNothing) {
  const std::string not_utf8 = "to\xFFken";
  const std::map<std::string, std::string, std::less<>> both_set = {{"TARVENNA_AGENT_TOKEN", "t-env"},
                                                                    {"TARVENNA_BASE_URL", "http://env"}};
  const SettleCase cases[] = {
      {"nothing anywhere", {}, {}, "", std::nullopt},
      {"environment", {}, both_set, "t-env", "http://env"},
      {"given values win", {"t-given", "http://given"}, both_set, "t-given", "http://given"},
      {"empty given values win", {"", ""}, both_set, "", ""},
      {"each value settles on its own", {std::nullopt, "http://given"}, both_set, "t-env", "http://given"},
      {"empty environment is kept", {}, {{"TARVENNA_AGENT_TOKEN", ""}, {"TARVENNA_BASE_URL", ""}}, "", ""},
      {"invalid UTF-8 in the environment counts as unset",
       {},
       {{"TARVENNA_AGENT_TOKEN", not_utf8}, {"TARVENNA_BASE_URL", "http://env/\xFF"}},
       "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvLookup env = [&c](std::string_view name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const Connection connection = settle_connection(c.given, env);
    EXPECT_EQ(connection.token, c.token);
    EXPECT_EQ(connection.base_url, c.base_url);
  }
}

}  // namespace
}  // namespace kestrova
