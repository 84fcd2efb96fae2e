// The command line of kestrova-mcp: options, environment fallbacks and usage errors.
#include "options.hpp"
#include "session.hpp"

#include <kestrova/rest_client.hpp>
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

// The returned lookup refers to env without copying it, so the map must outlive the lookup. A
// temporary, as in lookup({}), lasts just long enough when the parse is in the same full
// expression.
EnvLookup lookup(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    const auto found = env.find(name);
    // Unset gives nullopt, but a variable set to an empty string gives "". The row
    // empty_environment_values_count depends on that difference: its base URL must settle to "",
    // not to nullopt.
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// Puts a full path in place zero, as a shell may. Usage lines are still expected to read
// "kestrova-mcp", so the directories have to be dropped on the way.
std::vector<std::string> command(std::vector<std::string> options) {
  options.insert(options.begin(), "/usr/local/bin/kestrova-mcp");
  return options;
}

// 0xC3 opens a two-byte sequence and needs a continuation byte from 0x80 to 0xBF, but 0x28 is a
// plain '('.
const std::string NOT_UTF8 = "tok\xC3\x28";

// Starts with the newline that makes the blank line before "Usage:". Cutting this tail therefore
// leaves the error text with its own final newline, which is why the expected messages end in
// "\n".
constexpr std::string_view USAGE_TAIL = "\nUsage: kestrova-mcp [OPTIONS]\n\nFor more information, try '--help'.\n";

// The lines of a usage error before its usage line; the whole report when it has none.
std::string error_lines(const command_line::ParseStop& stop) {
  const std::string report = stop.render();
  // The ends_with test comes first because the subtraction would wrap around for a report shorter
  // than the tail. For example, "error: x\n" followed by the tail gives back "error: x\n".
  return report.ends_with(USAGE_TAIL) ? report.substr(0, report.size() - USAGE_TAIL.size()) : report;
}

// A command line and environment that must parse, with the settings they must settle to.
struct SettledCase {
  std::string_view name;
  std::vector<std::string> args;
  Env env;
  // No optional here: a token given nowhere and a token given as empty both settle to "".
  std::string token;
  // Here the two differ: nullopt means neither source gave a base URL, while "" means one gave it
  // as empty.
  std::optional<std::string> base_url;
  ToolAccess access;
};

TEST(McpOptionsParse, SettlesTokenBaseUrlAndAccess) {
  // An option beats its variable even when the option is empty, and a variable that is not UTF-8
  // causes no error once the option replaces it. Only the first '=' splits a word, so
  // "--token=a=b" gives "a=b". A lone "-" counts as a value, unlike longer words that begin with a
  // dash.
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
    // Must stop the test on failure, since the lines below read the parsed value; the rendered
    // error shows why the row was refused.
    ASSERT_TRUE(parsed) << parsed.error().render();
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
    // Holds only the core of the report; the comparison below adds "error: " in front and the
    // newline at the end.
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
    // A failed parse alone would not prove a refusal, because a request for help also comes back
    // as a ParseStop.
    EXPECT_EQ(parsed.error().kind(), command_line::ParseStop::Kind::UsageError);
    EXPECT_EQ(error_lines(parsed.error()), "error: " + c.message + "\n");
  }
}

// A command line that must be refused, with the report it must give, compared exactly, tips
// included, up to the usage tail.
struct RefusedCase {
  std::string_view name;
  std::vector<std::string> args;
  std::string message;
};

// The shared parser's reports; a word that may hold the token or the secret is never repeated.
TEST(McpOptionsParse, RefusesWhatItCannotFollow) {
  // What a report repeats depends on what the word may hold. Text glued to --token or --secret, or
  // a word following an empty "--secret=", is withheld entirely. "--tokn=s3cret" shows the
  // mistyped name but drops the value, while "--read-only=yes" may show "yes". After an option
  // that wants a value, "-V" is a known option, so the value is missing; "-x" is unknown and is
  // itself reported. Words are judged from left to right, so "--bogus" before "-V" is an error.
  const std::vector<RefusedCase> cases = {
      {"unknown_option",
       {"--verbose"},
       "error: unexpected argument '--verbose' found\n\n  tip: a similar argument exists: '--version'\n"},
      {"positional", {"serve"}, "error: unexpected argument 'serve' found\n"},
      {"stray_word_after_a_flag", {"--read-only", "stdio"}, "error: unexpected argument 'stdio' found\n"},
      {"token_glued_to_the_option",
       {"--tokenSECRETTOKEN123"},
       "error: unexpected argument found (not shown: it may hold the value of '--token <TOKEN>')\n"},
      {"token_glued_lower_case",
       {"--tokensecrettoken"},
       "error: unexpected argument found (not shown: it may hold the value of '--token <TOKEN>')\n"},
      {"secret_glued_to_the_option",
       {"--listen", "1", "--secrets3cret"},
       "error: unexpected argument found (not shown: it may hold the value of '--secret <SECRET>')\n"},
      {"word_after_an_empty_secret",
       {"--listen", "1", "--secret=", "s3cret"},
       "error: unexpected argument found (not shown: it may hold the value of '--secret <SECRET>')\n"},
      {"flag_with_value",
       {"--read-only=yes"},
       "error: unexpected value 'yes' for '--read-only' found; no more were expected\n"},
      {"mistyped_option_value_not_shown",
       {"--tokn=s3cret"},
       "error: unexpected argument '--tokn' found\n\n  tip: a similar argument exists: '--token'\n"},
      {"mistyped_secret_option",
       {"--secert", "x"},
       "error: unexpected argument '--secert' found\n\n  tip: a similar argument exists: '--secret'\n"},
      {"token_without_value", {"--token"}, "error: a value is required for '--token <TOKEN>' but none was supplied\n"},
      {"token_beginning_with_a_dash",
       {"--token", "-SECRETTOKEN123"},
       "error: a value is required for '--token <TOKEN>' but none was supplied\n\n"
       "  tip: to pass a value that begins with '-', use '--token=VALUE'\n"},
      {"secret_beginning_with_a_dash",
       {"--listen", "1", "--secret", "-s3cret"},
       "error: a value is required for '--secret <SECRET>' but none was supplied\n\n"
       "  tip: to pass a value that begins with '-', use '--secret=VALUE'\n"},
      {"option_taken_for_value",
       {"--base-url", "--read-only"},
       "error: a value is required for '--base-url <BASE_URL>' but none was supplied\n"},
      {"short_option_taken_for_value",
       {"--base-url", "-V"},
       "error: a value is required for '--base-url <BASE_URL>' but none was supplied\n"},
      {"dashed_value_of_a_plain_option",
       {"--base-url", "-x"},
       "error: unexpected argument '-x' found\n\n  tip: to pass '-x' as a value, use '--base-url=-x'\n"},
      {"token_twice",
       {"--token", "a", "--token=b"},
       "error: the argument '--token <TOKEN>' cannot be used multiple times\n"},
      {"read_only_twice",
       {"--read-only", "--read-only"},
       "error: the argument '--read-only' cannot be used multiple times\n"},
      {"version_with_value",
       {"--version=2"},
       "error: unexpected value '2' for '--version' found; no more were expected\n"},
      {"error_before_version", {"--bogus", "-V"}, "error: unexpected argument '--bogus' found\n"},
  };
  // Empty, so every refusal comes from the words alone.
  const Env env;
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = command(c.args);
    const auto parsed = parse_command_line(args, lookup(env));
    ASSERT_FALSE(parsed);
    const std::string report = parsed.error().render();
    EXPECT_EQ(parsed.error().exit_status(), USAGE_STATUS);
    // Standard output carries the protocol's messages when serving, so usage errors must go
    // elsewhere.
    EXPECT_FALSE(parsed.error().to_stdout());
    // Checked on its own because error_lines returns the whole report when the tail is absent, and
    // the next comparison would then fail without naming the cause.
    EXPECT_TRUE(report.ends_with(USAGE_TAIL)) << report;
    EXPECT_EQ(error_lines(parsed.error()), c.message);
    // The search is case-sensitive, so both the upper and lower case spellings used in the rows
    // are listed. Every report is searched for all three, whichever row it came from.
    for (const std::string_view secret : {"SECRETTOKEN123", "s3cret", "secrettoken"}) {
      EXPECT_EQ(report.find(secret), std::string::npos) << report;
    }
  }
}

// Parsing ends at the first help or version word, so a later "--bogus" or a "--token" without its
// value is not reported. The two results take different routes: help comes back as a ParseStop,
// version as a successful parse with its own action.
TEST(McpOptionsParse, HelpAndVersionWinOverEverythingAfterThem) {
  const Env env;
  for (const auto& words : {command({"--read-only", "-h", "--bogus"}), command({"--help", "--token"})}) {
    const auto help = parse_command_line(words, lookup(env));
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().kind(), command_line::ParseStop::Kind::Help);
  }
  // In the second command line, --secret stands without --listen, which is refused when serving;
  // "-V" still wins, so that rule must not be applied before the version request is honoured.
  for (const auto& words : {command({"--version", "--token"}), command({"--secret", "s", "-V", "--bogus"})}) {
    const auto version = parse_command_line(words, lookup(env));
    ASSERT_TRUE(version) << version.error().render();
    EXPECT_EQ(version->action, Action::Version);
  }
}

// The help page in the shared parser's layout, every option with its words.
TEST(McpOptionsText, HelpListsEveryOptionInTheSharedLayout) {
  // No environment is needed, since help stops the parse before any settings are settled.
  const auto parsed = parse_command_line(command({"--help"}), lookup({}));
  ASSERT_FALSE(parsed);
  // Help was asked for, so it goes to standard output with the success status, the opposite of a
  // usage error.
  EXPECT_TRUE(parsed.error().to_stdout());
  EXPECT_EQ(parsed.error().exit_status(), SUCCESS_STATUS);
  // An exact match, so a new option, a reworded line or a shifted column must be changed here too.
  // The protocol revisions and the default base URL are taken from the program's own functions and
  // constant, so changing those values alone does not break the text.
  EXPECT_EQ(parsed.error().render(),
            "Serves the Tarvenna marketplace tools to AI agents over the Model Context Protocol.\n"
            "\n"
            "Reads one JSON-RPC 2.0 message per line on standard input and writes each answer as one line\n"
            "on standard output; diagnostics go to standard error. Protocol revisions: " +
                version_names(Era::Stateless) + "\n(stateless, server/discover), and " + version_names(Era::Handshake) +
                " (initialize\n"
                "handshake). At the end of input, calls still waiting are not started; the server answers the\n"
                "calls still running, then ends.\n"
                "\n"
                "Usage: kestrova-mcp [OPTIONS]\n"
                "\n"
                "Options:\n"
                "      --token <TOKEN>              Agent token [env: TARVENNA_AGENT_TOKEN]\n"
                "      --base-url <BASE_URL>        API base URL [env: TARVENNA_BASE_URL]\n"
                "                                   [default: " +
                std::string(DEFAULT_BASE_URL) +
                "]\n"
                "      --read-only                  Offer only the tools that read (ping and the tier 1 tools)\n"
                "      --listen <ADDRESS>           Serve MCP over Streamable HTTP at http://ADDRESS/mcp instead of\n"
                "                                   standard input; ADDRESS is PORT (on 127.0.0.1), HOST:PORT or\n"
                "                                   [IPV6]:PORT; prints {\"url\",\"secret\"} as one line once ready\n"
                "      --secret <SECRET>            Bearer secret every HTTP request must carry\n"
                "                                   [env: KESTROVA_MCP_SECRET]\n"
                "                                   [default: a new random secret, printed at start-up]\n"
                "      --session-timeout <SECONDS>  End an HTTP session unused this long [default: 1800]\n"
                "  -V, --version                    Print version\n"
                "  -h, --help                       Print help\n");
}

// The name is the last path component of word zero: "./bin/mcp-renamed" gives "mcp-renamed". The
// final check shows that the parser's usage line follows the same name.
TEST(McpOptionsText, UsageNamesTheProgramFile) {
  EXPECT_EQ(program_name(command({})), "kestrova-mcp");
  EXPECT_EQ(program_name(std::vector<std::string>{"./bin/mcp-renamed"}), "mcp-renamed");
  // With no words at all there is no word zero to read, so the built-in name is used.
  EXPECT_EQ(program_name(std::vector<std::string>{}), "kestrova-mcp");
  const auto renamed = parse_command_line(std::vector<std::string>{"./bin/mcp-renamed", "--bogus"}, lookup({}));
  ASSERT_FALSE(renamed);
  // Spelled out in full because USAGE_TAIL contains the usual program name and would not match a
  // renamed one.
  EXPECT_EQ(renamed.error().render(),
            "error: unexpected argument '--bogus' found\n\nUsage: mcp-renamed [OPTIONS]\n\n"
            "For more information, try '--help'.\n");
}

// A byte string and whether it is well-formed UTF-8.
struct Utf8Case {
  std::string_view name;
  std::string text;
  bool valid;
};

TEST(McpUtf8Check, AcceptsWellFormedTextOnly) {
  // The bad rows each break a different rule. C0 AF spends two bytes on '/', which fits in one,
  // and E0 80 AF spends three. ED A0 80 would decode to the surrogate U+D800. F4 8F BF BF is
  // U+10FFFF, the last code point, while F4 90 80 80 would be U+110000; the lead byte is the same,
  // so a check of lead bytes alone cannot tell them apart. E2 80 lacks its third byte.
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
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of the others.
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace kestrova::mcp
