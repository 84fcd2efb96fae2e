// The sandbox's command line: the options it serves with, and what the shared parser refuses.
#include "options.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::sandbox {
namespace {

// Passes word lists through the sandbox's option parser and checks the settled values, the
// refusals and the help report. This helper puts a program path in front, because parse_options is
// given a whole command line, and the cases then list only what follows it. A parse yields either
// options or a report that knows its text, its exit status and its output stream; help takes the
// report's way too.
std::vector<std::string> command(std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/bin/kestrova-sandbox");
  return words;
}

TEST(SandboxOptions, SettlesEachOptionOrItsDefault) {
  struct Case {
    std::string_view name;
    std::vector<std::string> words;
    int port;
    std::string db_path;
    std::string seed_path;
    std::int64_t rate_limit;
    std::int64_t latency_ms;
  };
  // The cases mix "--port 8080" with "--seed=seed.json", as both spellings must give the same
  // result. A rate limit of 0 is kept as 0 and not replaced by the default. The "=" spelling lets
  // a value begin with a dash without being taken for an option.
  const Case cases[] = {
      {"defaults", {}, 0, "", "", DEFAULT_RATE_LIMIT, 0},
      {"every option",
       {"--port", "8080", "--db", "state.db", "--seed=seed.json", "--rate-limit", "0", "--latency=250"},
       8080,
       "state.db",
       "seed.json",
       0,
       250},
      {"the bounds", {"--port=65535", "--rate-limit=1000000", "--latency", "60000"}, 65535, "", "", 1'000'000, 60'000},
      {"a path that begins with a dash", {"--db=-state.db"}, 0, "-state.db", "", DEFAULT_RATE_LIMIT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto options = parse_options(command(c.words));
    // The streamed report is evaluated only when the assertion fails, so error() is not called on
    // a successful parse.
    ASSERT_TRUE(options) << options.error().render();
    EXPECT_EQ(options->port, c.port);
    EXPECT_EQ(options->db_path, c.db_path);
    EXPECT_EQ(options->seed_path, c.seed_path);
    EXPECT_EQ(options->rate_limit, c.rate_limit);
    EXPECT_EQ(options->latency_ms, c.latency_ms);
  }
}

TEST(SandboxOptions, RefusesValuesOutOfRangeAndEmptyPaths) {
  struct Case {
    std::vector<std::string> words;
    std::string_view error_line;
  };
  // 65536 and 1000001 lie one above their bounds. "80x" shows that digits followed by other text
  // are refused rather than read as 80, and "-1" after a blank is read as the port's value, not as
  // an option.
  const Case cases[] = {
      {{"--port", "65536"}, "error: invalid value '65536' for '--port <N>': expected 0 to 65535"},
      {{"--port", "-1"}, "error: invalid value '-1' for '--port <N>': expected 0 to 65535"},
      {{"--port", "80x"}, "error: invalid value '80x' for '--port <N>': expected 0 to 65535"},
      {{"--rate-limit=1000001"}, "error: invalid value '1000001' for '--rate-limit <N>': expected 0 to 1000000"},
      {{"--latency", "-5"}, "error: invalid value '-5' for '--latency <MS>': expected 0 to 60000"},
      {{"--db="}, "error: empty value for '--db <PATH>'"},
      {{"--seed", ""}, "error: empty value for '--seed <FILE>'"},
      {{"--rate-limt", "5"}, "error: unexpected argument '--rate-limt' found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    const auto options = parse_options(command(c.words));
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().exit_status(), 64);
    const std::string report = options.error().render();
    // The added newline makes the whole first line count, so a longer message with the same
    // beginning would fail.
    EXPECT_TRUE(report.starts_with(std::string(c.error_line) + "\n")) << report;
    EXPECT_TRUE(report.ends_with("\nUsage: kestrova-sandbox [OPTIONS]\n\nFor more information, try '--help'.\n"))
        << report;
  }
}

TEST(SandboxOptions, HelpIsTheParsersReportOnStandardOutput) {
  for (const std::string_view word : {"--help", "-h"}) {
    // Help stands between a valid option and an unknown one: it is reported although --bogus would
    // be refused on its own.
    const auto options = parse_options(command({"--port", "1", std::string(word), "--bogus"}));
    // Help arrives as an error value, so a caller that gets no options has to look at to_stdout()
    // and exit_status() to tell it from a refusal, which has status 64.
    ASSERT_FALSE(options);
    EXPECT_TRUE(options.error().to_stdout());
    EXPECT_EQ(options.error().exit_status(), 0);
  }
}

}  // namespace
}  // namespace kestrova::sandbox
