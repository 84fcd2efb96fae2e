// The command line of kestrova-mcp: options, environment fallbacks and usage errors.
#include "options.hpp"

#include <kestrova/utf8.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::mcp {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

EnvLookup lookup(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

std::vector<std::string> command(std::vector<std::string> options) {
  options.insert(options.begin(), "/usr/local/bin/kestrova-mcp");
  return options;
}

const std::string NOT_UTF8 = "tok\xC3\x28";

struct SettledCase {
  std::string_view name;
  std::vector<std::string> args;
  Env env;
  std::string token;
  std::optional<std::string> base_url;
  ToolAccess access;
};

TEST(McpOptionsParse, SettlesTokenBaseUrlAndAccess) {
  const std::vector<SettledCase> cases = {
      {"nothing_given", {}, {}, "", std::nullopt, ToolAccess::All},
      {"environment",
       {},
       {{"TARVENNA_AGENT_TOKEN", "t-env"}, {"TARVENNA_BASE_URL", "http://env/api"}},
       "t-env",
       "http://env/api",
       ToolAccess::All},
      {"options_win_over_environment",
       {"--token", "t-opt", "--base-url", "http://opt/api"},
       {{"TARVENNA_AGENT_TOKEN", "t-env"}, {"TARVENNA_BASE_URL", "http://env/api"}},
       "t-opt",
       "http://opt/api",
       ToolAccess::All},
      {"empty_options_still_win",
       {"--token=", "--base-url="},
       {{"TARVENNA_AGENT_TOKEN", "t-env"}, {"TARVENNA_BASE_URL", "http://env/api"}},
       "",
       "",
       ToolAccess::All},
      {"equals_form", {"--token=a=b", "--base-url=http://x/api"}, {}, "a=b", "http://x/api", ToolAccess::All},
      {"empty_environment_values_count",
       {},
       {{"TARVENNA_AGENT_TOKEN", ""}, {"TARVENNA_BASE_URL", ""}},
       "",
       "",
       ToolAccess::All},
      {"options_stand_in_for_unusable_environment",
       {"--token", "t-opt", "--base-url", "http://opt/api"},
       {{"TARVENNA_AGENT_TOKEN", NOT_UTF8}, {"TARVENNA_BASE_URL", "http://x/\xFF?q"}},
       "t-opt",
       "http://opt/api",
       ToolAccess::All},
      {"read_only", {"--read-only", "--token", "t"}, {}, "t", std::nullopt, ToolAccess::ReadOnly},
      {"value_with_single_dash", {"--token", "-"}, {}, "-", std::nullopt, ToolAccess::All},
  };
  for (const SettledCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = command(c.args);
    const auto parsed = parse_command_line(args, lookup(c.env));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->action, Action::Serve);
    EXPECT_EQ(parsed->settings.token, c.token);
    EXPECT_EQ(parsed->settings.base_url, c.base_url);
    EXPECT_EQ(parsed->settings.access, c.access);
  }
}

// The settings kestrova refuses, kestrova-mcp refuses alike (the same settling serves both).
TEST(McpOptionsParse, RefusesUnusableSettings) {
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    Env env;
    std::string message;
  } cases[] = {
      {"token variable not UTF-8",
       {},
       {{"TARVENNA_AGENT_TOKEN", NOT_UTF8}},
       "TARVENNA_AGENT_TOKEN is set but its value is not valid UTF-8"},
      {"base URL variable not UTF-8",
       {"--token", "t"},
       {{"TARVENNA_BASE_URL", "http://x/\xFF"}},
       "TARVENNA_BASE_URL is set but its value is not valid UTF-8"},
      {"base URL with a query",
       {"--base-url", "http://x/api?y=1"},
       {},
       "invalid base URL in '--base-url <BASE_URL>': it has a query (from '?'), which a base URL may not have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = command(c.args);
    const auto parsed = parse_command_line(args, lookup(c.env));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

struct RefusedCase {
  std::string_view name;
  std::vector<std::string> args;
  std::string message;
};

TEST(McpOptionsParse, RefusesWhatItCannotFollow) {
  const std::vector<RefusedCase> cases = {
      {"unknown_option", {"--verbose"}, "unexpected argument '--verbose' found"},
      {"positional",
       {"serve"},
       "unexpected argument found at position 1"
       " (not shown, as it may be a secret; this program takes options only)"},
      {"token_as_stray_word",
       {"--read-only", "SECRETTOKEN123"},
       "unexpected argument found at position 2"
       " (not shown, as it may be a secret; this program takes options only)"},
      {"token_with_a_dash_as_stray_word",
       {"-SECRETTOKEN123"},
       "unexpected argument found at position 1"
       " (not shown, as it may be a secret; this program takes options only)"},
      {"token_glued_to_the_option",
       {"--tokenSECRETTOKEN123"},
       "unexpected argument found at position 1"
       " (not shown, as it may be a secret; this program takes options only)"},
      {"token_glued_lower_case",
       {"--tokensecrettoken"},
       "unexpected argument found at position 1"
       " (not shown, as it may be a secret; this program takes options only)"},
      {"flag_with_value", {"--read-only=yes"}, "'--read-only' takes no value"},
      {"mistyped_option_value_not_shown", {"--tokn=s3cret"}, "unexpected argument '--tokn' found"},
      {"token_without_value",
       {"--token"},
       "a value is required for '--token <TOKEN>' but none was supplied (for a value that begins with '-', write "
       "--token=VALUE)"},
      {"token_beginning_with_a_dash",
       {"--token", "-SECRETTOKEN123"},
       "a value is required for '--token <TOKEN>' but none was supplied (for a value that begins with '-', write "
       "--token=VALUE)"},
      {"option_taken_for_value",
       {"--base-url", "--read-only"},
       "a value is required for '--base-url <BASE_URL>' but none was supplied (for a value that begins with '-', "
       "write --base-url=VALUE)"},
      {"token_twice", {"--token", "a", "--token=b"}, "the argument '--token <TOKEN>' cannot be used multiple times"},
      {"read_only_twice", {"--read-only", "--read-only"}, "the argument '--read-only' cannot be used multiple times"},
  };
  const Env env;
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = command(c.args);
    const auto parsed = parse_command_line(args, lookup(env));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.message);
    EXPECT_EQ(parsed.error().message.find("SECRET"), std::string::npos);
    EXPECT_EQ(parsed.error().message.find("s3cret"), std::string::npos);
    EXPECT_EQ(parsed.error().message.find("secrettoken"), std::string::npos);
  }
}

TEST(McpOptionsParse, HelpAndVersionWinOverEverythingAfterThem) {
  const Env env;
  const auto help = command({"--read-only", "-h", "--bogus"});
  const auto version = command({"--version", "--token"});
  ASSERT_TRUE(parse_command_line(help, lookup(env)));
  EXPECT_EQ(parse_command_line(help, lookup(env))->action, Action::Help);
  ASSERT_TRUE(parse_command_line(version, lookup(env)));
  EXPECT_EQ(parse_command_line(version, lookup(env))->action, Action::Version);
}

TEST(McpOptionsText, UsageNamesTheProgramFile) {
  EXPECT_EQ(program_name(command({})), "kestrova-mcp");
  EXPECT_EQ(usage_hint("kestrova-mcp"), "Usage: kestrova-mcp [OPTIONS]\n\nFor more information, try '--help'.\n");
  EXPECT_TRUE(help_text("kestrova-mcp").starts_with("Serves the Tarvenna marketplace tools"));
}

struct Utf8Case {
  std::string_view name;
  std::string text;
  bool valid;
};

TEST(McpUtf8Check, AcceptsWellFormedTextOnly) {
  const std::vector<Utf8Case> cases = {
      {"empty", "", true},
      {"ascii", "Agent abc-123", true},
      {"two_three_four_bytes", "\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", true},
      {"largest_code_point", "\xF4\x8F\xBF\xBF", true},
      {"lone_continuation", "\x80", false},
      {"truncated_sequence", "\xE2\x80", false},
      {"overlong_slash", "\xC0\xAF", false},
      {"overlong_three_bytes", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past_largest_code_point", "\xF4\x90\x80\x80", false},
      {"invalid_lead_byte", "\xFF", false},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace kestrova::mcp
