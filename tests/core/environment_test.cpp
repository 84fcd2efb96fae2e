// The process's own environment behind the environment seam.
#include <kestrova/environment.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {
namespace {

// Sets and unsets one variable of the running process and checks that the lookup returns its text,
// an empty text or nothing.
constexpr const char* VARIABLE = "KESTROVA_ENVIRONMENT_TEST_VARIABLE";

TEST(ProcessEnvironment, TellsUnsetFromEmpty) {
  struct Case {
    std::string_view name;
    std::optional<std::string> set_to;  ///< nothing: unset
  };
  const Case cases[] = {
      {"set", "value with spaces"},
      {"set to the empty text", ""},
      {"unset", std::nullopt},
  };
  // Obtained once, before any change to the variable, so the rows also show that each lookup reads
  // the current environment and not an earlier copy.
  const EnvLookup env = process_environment();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.set_to) {
      ASSERT_EQ(setenv(VARIABLE, c.set_to->c_str(), 1), 0);
    } else {
      ASSERT_EQ(unsetenv(VARIABLE), 0);
    }
    EXPECT_EQ(env(VARIABLE), c.set_to);
  }
  ASSERT_EQ(unsetenv(VARIABLE), 0);
}

}  // namespace
}  // namespace kestrova
