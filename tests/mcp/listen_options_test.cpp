// The HTTP options of kestrova-mcp: where --listen binds, which secret guards it, and what is refused.
#include "options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::mcp {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The lookup handed to the parser holds env by reference, so it is good only during this call. A
// defaulted or brace-built Env lives until the end of the caller's full expression, which covers
// it.
std::expected<CommandLine, command_line::ParseStop> parse_words(std::vector<std::string> options, const Env& env = {}) {
  // The program name takes place zero, as in argv, so the rows list only the words after it.
  options.insert(options.begin(), "kestrova-mcp");
  return parse_command_line(options, [&env](std::string_view name) -> std::optional<std::string> {
    const auto found = env.find(name);
    // An absent name gives nullopt, while an entry with an empty value gives an empty string, so
    // the parser can tell unset from set but empty.
    if (found == env.end()) return std::nullopt;
    return found->second;
  });
}

// Parses each row and compares the settled listen settings. The session timeout and the run
// without --listen are checked after the loop.
TEST(McpListenOptions, SettlesAddressAndSecret) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    Env env;
    std::string host;
    std::uint16_t port;
    bool host_named;
    // Stays nullopt when neither the option nor the variable gives a secret; the parser does not
    // invent one.
    std::optional<std::string> secret;
  };
  // Port 0 is accepted, and brackets only delimit an IPv6 host: "[::1]:9" settles to host "::1"
  // and port 9.
  const std::vector<Case> cases = {
      {"a bare port binds loopback", {"--listen", "8080"}, {}, "127.0.0.1", 8080, false, std::nullopt},
      {"an empty host binds loopback", {"--listen=:0"}, {}, "127.0.0.1", 0, false, std::nullopt},
      {"loopback by address", {"--listen", "127.0.0.1:9"}, {}, "127.0.0.1", 9, false, std::nullopt},
      {"loopback by name", {"--listen", "localhost:9"}, {}, "localhost", 9, false, std::nullopt},
      {"IPv6 loopback", {"--listen", "[::1]:9"}, {}, "::1", 9, false, std::nullopt},
      {"a named host", {"--listen", "192.168.1.5:9"}, {}, "192.168.1.5", 9, true, std::nullopt},
      {"every address, by name only", {"--listen", "0.0.0.0:9"}, {}, "0.0.0.0", 9, true, std::nullopt},
      {"secret by option", {"--listen", "9", "--secret", "s3cret"}, {}, "127.0.0.1", 9, false, "s3cret"},
      {"secret from the environment",
       {"--listen", "9"},
       {{"KESTROVA_MCP_SECRET", "from-env"}},
       "127.0.0.1",
       9,
       false,
       "from-env"},
      {"the option wins",
       {"--listen", "9", "--secret=opt"},
       {{"KESTROVA_MCP_SECRET", "env"}},
       "127.0.0.1",
       9,
       false,
       "opt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = parse_words(c.args, c.env);
    ASSERT_TRUE(line) << line.error().render();
    // listen is an optional and is dereferenced below. A failed ASSERT leaves the whole test, so
    // later rows do not run either.
    ASSERT_TRUE(line->settings.listen);
    EXPECT_EQ(line->settings.listen->host, c.host);
    EXPECT_EQ(line->settings.listen->port, c.port);
    EXPECT_EQ(line->settings.listen->host_named, c.host_named);
    EXPECT_EQ(line->settings.listen->secret, c.secret);
  }
  // The option counts whole seconds, so 5 becomes seconds(5); without it the 30 minutes are the
  // 1800 seconds the help page prints.
  const auto timed = parse_words({"--listen", "9", "--session-timeout=5"});
  ASSERT_TRUE(timed) << timed.error().render();
  EXPECT_EQ(timed->settings.listen->session_timeout, std::chrono::seconds(5));
  EXPECT_EQ(parse_words({"--listen", "9"})->settings.listen->session_timeout, std::chrono::minutes(30));

  // A secret variable without --listen is ignored, whereas the --secret option without --listen is
  // a usage error in the next test.
  const auto stdio = parse_words({}, {{"KESTROVA_MCP_SECRET", "ignored without --listen"}});
  ASSERT_TRUE(stdio);
  EXPECT_FALSE(stdio->settings.listen);
}

TEST(McpListenOptions, RefusesWhatItCannotServeWithoutRepeatingTheSecret) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    Env env;
    // A fragment looked for anywhere in the rendered report, not the whole text.
    std::string_view message;
  };
  // These strings must outlive the rows, because message is only a view into them.
  const std::string bad_address = "expected PORT, HOST:PORT or [IPV6]:PORT";
  const std::string bad_secret = "must be 1 to 256 visible ASCII characters";
  const std::string bad_timeout = "for '--session-timeout <SECONDS>': expected whole seconds from 1 to 2592000";
  // The numeric rows sit just past the limits: 65536 is one above the largest 16-bit port, and
  // timeouts of 0 and 2592001 miss the range by one at either end.
  const std::vector<Case> cases = {
      {"no value", {"--listen"}, {}, "a value is required for '--listen <ADDRESS>' but none was supplied"},
      {"twice",
       {"--listen", "1", "--listen", "2"},
       {},
       "the argument '--listen <ADDRESS>' cannot be used multiple times"},
      {"port too large", {"--listen", "65536"}, {}, bad_address},
      {"port not a number", {"--listen", "127.0.0.1:http"}, {}, bad_address},
      {"no port", {"--listen", "127.0.0.1:"}, {}, bad_address},
      {"IPv6 without brackets", {"--listen", "::1:80"}, {}, bad_address},
      {"a URL", {"--listen", "http://127.0.0.1:80"}, {}, bad_address},
      {"secret without listen", {"--secret", "s"}, {}, "'--secret <SECRET>' needs '--listen <ADDRESS>'"},
      {"empty secret", {"--listen", "1", "--secret="}, {}, bad_secret},
      {"secret with a space", {"--listen", "1", "--secret", "two words"}, {}, bad_secret},
      {"bad secret in the environment", {"--listen", "1"}, {{"KESTROVA_MCP_SECRET", "tab\there"}}, bad_secret},
      {"session timeout without listen",
       {"--session-timeout", "5"},
       {},
       "'--session-timeout <SECONDS>' needs '--listen <ADDRESS>'"},
      {"no session timeout", {"--listen", "1", "--session-timeout", "0"}, {}, bad_timeout},
      {"session timeout in minutes", {"--listen", "1", "--session-timeout", "5m"}, {}, bad_timeout},
      {"session timeout too long", {"--listen", "1", "--session-timeout", "2592001"}, {}, bad_timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = parse_words(c.args, c.env);
    ASSERT_FALSE(line);
    const std::string report = line.error().render();
    EXPECT_NE(report.find(c.message), std::string::npos) << report;
    // Guards the row whose secret is "two words": its report must state the rule without quoting
    // the value.
    EXPECT_EQ(report.find("two words"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrova::mcp
