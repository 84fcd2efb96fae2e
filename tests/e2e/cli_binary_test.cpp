// The built kestrova binary: streams and exit statuses of help, usage errors and the catalog, and
// where the token and base URL come from, against a server on 127.0.0.1.
#include "process.hpp"
#include "scripted_server.hpp"

#include <kestrova/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::test {
namespace {

// Runs the built program as a child process and compares its exit status, standard output and
// standard error with expected text, so wording and spacing are part of what is checked. Help,
// usage errors and the catalog are tested without a server. The AgainstServer tests start a
// scripted server, pass its URL to the child by option or environment, and then read the recorded
// requests, which tells a command refused before sending from one the server answered. Runs go
// through kestrova(), except for the closed-pipe test, which spawns the child itself because it
// needs control over descriptors and signals.
const std::string BINARY = KESTROVA_BINARY;

// Settings for the child travel in `env` and not through the test's own environment, so one case
// cannot leak a token or URL into the next.
ProcessResult kestrova(const std::vector<std::string>& args, const ChildEnv& env = {}) {
  return run_process(BINARY, args, env, {}, std::chrono::seconds(30));
}

// `lines` must end with its own newline: the one added here then makes the blank line before
// "Usage:". A message with a tip passes both paragraphs in `lines`.
std::string usage_error(std::string_view lines, std::string_view usage) {
  return std::string(lines) + "\nUsage: " + std::string(usage) + "\n\nFor more information, try '--help'.\n";
}

// The start and the end of the root help are pinned separately, so the list of commands between
// them can grow without a change here.
constexpr std::string_view ROOT_HELP_START =
    "KESTROVA marketplace CLI for AI agents.\n"
    "\n"
    "Usage: kestrova [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  ping                Connectivity check. Returns 'pong' and backend health status.\n";

constexpr std::string_view ROOT_HELP_END =
    "  catalog             Emit the full command surface as JSON (for agents).\n"
    "  help                Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --token <TOKEN>\n"
    "      --base-url <BASE_URL>\n"
    "  -h, --help                 Print help\n";

// Compared in full, column widths included. Descriptions start two blanks after the longest
// option, here --base-url <BASE_URL>, although that option has no description itself.
constexpr std::string_view GET_ITEM_HELP =
    "Get detailed information about a specific item including seller info, trust_score, and structured "
    "attributes.\n"
    "\n"
    "Requires scope: items:read\n"
    "\n"
    "Usage: kestrova get-item [OPTIONS] --item-id <ITEM_ID>\n"
    "\n"
    "Options:\n"
    "      --item-id <ITEM_ID>    Item ID\n"
    "      --token <TOKEN>\n"
    "      --base-url <BASE_URL>\n"
    "  -h, --help                 Print help\n";

// The same layout with a wider column, set by --category-id <CATEGORY_ID>. A new option with a
// longer spelling would move the descriptions on the other lines too.
constexpr std::string_view SEARCH_ITEMS_HELP_OPTIONS =
    "Usage: kestrova search-items [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --category-id <CATEGORY_ID>  Filter by category ID\n"
    "      --limit <LIMIT>              [default: 20]\n"
    "      --max-price <MAX_PRICE>      Maximum price (CNY)\n"
    "      --min-price <MIN_PRICE>      Minimum price (CNY)\n"
    "      --q <Q>                      Search keywords\n"
    "      --sort <SORT>                [default: newest] [possible values: newest, price_asc, price_desc]\n"
    "      --token <TOKEN>\n"
    "      --base-url <BASE_URL>\n"
    "  -h, --help                       Print help\n";

TEST(KestrovaBinary, RootHelpOnStdoutWhenAskedAndOnStderrWithoutArguments) {
  // This output is the reference for the rest of the test: the other spellings must match it
  // exactly, and its two ends are checked against the constants.
  const ProcessResult asked = kestrova({"--help"});
  EXPECT_EQ(asked.status, 0);
  EXPECT_EQ(asked.err, "");
  EXPECT_TRUE(asked.out.starts_with(ROOT_HELP_START)) << asked.out;
  EXPECT_TRUE(asked.out.ends_with(ROOT_HELP_END)) << asked.out;

  // The last spelling puts a global option with a value first, so help must still be recognized
  // after "--token t" has been consumed.
  for (const auto& args : std::vector<std::vector<std::string>>{{"help"}, {"-h"}, {"--token", "t", "--help"}}) {
    SCOPED_TRACE(args.front());
    const ProcessResult same = kestrova(args);
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, asked.out);
    EXPECT_EQ(same.err, "");
  }

  // Without arguments the same text goes to the other stream and the status stays 0, so a script
  // that captures standard output gets nothing while a person still sees the help.
  const ProcessResult bare = kestrova({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, asked.out);
}

TEST(KestrovaBinary, SubcommandHelpOnStdout) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"help", "get-item"}, {"get-item", "--help"}, {"get-item", "-h"}}) {
    // First and last word together tell the three spellings apart; the first word alone would be
    // "get-item" for two of them.
    SCOPED_TRACE(args.front() + " " + args.back());
    const ProcessResult r = kestrova(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, GET_ITEM_HELP);
    EXPECT_EQ(r.err, "");
  }
  const ProcessResult search = kestrova({"search-items", "--help"});
  EXPECT_EQ(search.status, 0);
  // Checks the scope line and the options, and leaves the wording of the description above them
  // open.
  EXPECT_TRUE(search.out.ends_with("\n\nRequires scope: items:read\n\n" + std::string(SEARCH_ITEMS_HELP_OPTIONS)))
      << search.out;
}

struct UsageCase {
  std::string_view name;
  std::vector<std::string> args;
  std::string expected_err;
};

TEST(KestrovaBinary, UsageErrorsOnStderrWithStatus64) {
  // The usage line shows how far parsing got: the root form while no subcommand has been
  // recognized, as for get_item or --version, and the subcommand's own form afterwards.
  const std::string root = "kestrova [OPTIONS] <COMMAND>";
  const std::string search = "kestrova search-items [OPTIONS]";
  // The missing-option message lists what is absent, while the usage line names the required
  // options whether given or not: deliver-credential with --order-id reports just --credential but
  // shows both. In the --min-price row the next word is itself an option, so it is not taken as
  // the value. In the last row C3 announces a two-byte sequence and "(" cannot continue it.
  const UsageCase cases[] = {
      {"underscore subcommand",
       {"get_item", "--item-id", "1"},
       usage_error("error: unrecognized subcommand 'get_item'\n\n  tip: a similar subcommand exists: 'get-item'\n",
                   root)},
      {"misspelt option",
       {"search-items", "--categry-id", "5"},
       usage_error(
           "error: unexpected argument '--categry-id' found\n\n  tip: a similar argument exists: '--category-id'\n",
           search)},
      {"version", {"--version"}, usage_error("error: unexpected argument '--version' found\n", root)},
      {"single-valued option twice",
       {"search-items", "--limit", "5", "--limit", "6"},
       usage_error("error: the argument '--limit <LIMIT>' cannot be used multiple times\n", search)},
      {"value outside the allowed ones",
       {"search-items", "--sort", "cheap"},
       usage_error(
           "error: invalid value 'cheap' for '--sort <SORT>'\n  [possible values: newest, price_asc, price_desc]\n",
           search)},
      {"missing required option",
       {"get-item"},
       usage_error("error: the following required arguments were not provided:\n  --item-id <ITEM_ID>\n",
                   "kestrova get-item [OPTIONS] --item-id <ITEM_ID>")},
      {"missing required object option",
       {"deliver-credential", "--order-id", "5"},
       usage_error("error: the following required arguments were not provided:\n  --credential <CREDENTIAL>\n",
                   "kestrova deliver-credential [OPTIONS] --credential <CREDENTIAL> --order-id <ORDER_ID>")},
      {"option followed by another option",
       {"search-items", "--min-price", "--sort", "newest"},
       usage_error("error: a value is required for '--min-price <MIN_PRICE>' but none was supplied\n", search)},
      {"stray value after double dash",
       {"ping", "--", "extra"},
       usage_error("error: unexpected argument 'extra' found\n", "kestrova ping [OPTIONS]")},
      {"invalid UTF-8",
       {"search-items", "--q", "caf\xC3("},
       usage_error("error: invalid UTF-8 was detected in one or more arguments\n", search)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = kestrova(c.args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.expected_err);
  }

  // A global option does not count as a command, so this is an error with status 64, unlike the
  // run without arguments. The list of subcommands is checked at its beginning only.
  const ProcessResult no_subcommand = kestrova({"--token", "t"});
  EXPECT_EQ(no_subcommand.status, 64);
  EXPECT_EQ(no_subcommand.out, "");
  EXPECT_TRUE(
      no_subcommand.err.starts_with("error: 'kestrova' requires a subcommand but one was not provided\n"
                                    "  [subcommands: ping, search-items, get-item,"))
      << no_subcommand.err;
}

// Reads in binary mode so that the comparison is byte for byte. A missing file is reported with
// EXPECT, because ASSERT cannot be used in a function that returns a value; the caller then gets
// an empty string and has to check for it.
std::string fixture(std::string_view name) {
  std::ifstream file(std::string(KESTROVA_SOURCE_DIR) + "/tests/e2e/fixtures/" + std::string(name), std::ios::binary);
  EXPECT_TRUE(file.good()) << name;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(KestrovaBinary, CatalogMatchesTheFixtureWhateverTheSettings) {
  const std::string expected = fixture("catalog.json");
  // Stops here when the fixture could not be read, before the runs add failures that say nothing
  // new.
  ASSERT_FALSE(expected.empty());
  // The settings are deliberately useless (a URL that is not one, an address named unreachable),
  // so a catalog command that tried to use them would fail or print something else.
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    ChildEnv env;
  } runs[] = {
      {"bare", {"catalog"}, {}},
      {"global options around it", {"--token", "t", "catalog", "--base-url", "http://127.0.0.1:1/unreachable"}, {}},
      {"environment set",
       {"catalog"},
       ChildEnv{{{"TARVENNA_AGENT_TOKEN", "t"}, {"TARVENNA_BASE_URL", "not a url"}}, {}}},
  };
  for (const auto& [name, args, env] : runs) {
    SCOPED_TRACE(name);
    const ProcessResult r = kestrova(args, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected);
  }
}

// A marketplace that knows order 42 only.
class AgainstServer : public ::testing::Test {
 protected:
  // The handler runs for each request, so the same order can be fetched repeatedly, and ids other
  // than 42 get a 404. GoogleTest builds a new fixture object for each test, so the server and its
  // record start fresh every time.
  AgainstServer()
      : server_([](const RecordedRequest& request) {
          if (request.target == "/api/v1/orders/42") return ScriptedAnswer::json(200, R"({"id":42,"state":"paid"})");
          return ScriptedAnswer::json(404, R"({"detail":"not found"})");
        }) {}

  // The added path shows that the client keeps the path of the base URL: with /api here, the
  // handler expects /api/v1/orders/42.
  std::string base_url() const { return server_.url() + "/api"; }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  ScriptedServer server_;
};

struct SettingsCase {
  std::string_view name;
  std::vector<std::string> args;             // "{base}" stands for the server's base URL
  std::map<std::string, std::string> env;    // likewise
  std::optional<std::string> authorization;  // nothing: no header at all
};

// Replaces the first placeholder in each item, 6 being the length of "{base}". It may sit inside a
// word: "--base-url={base}" keeps its prefix. The list is taken by value, so the table row stays
// as it was.
std::vector<std::string> with_base(std::vector<std::string> items, const std::string& base) {
  for (auto& item : items) {
    if (const auto at = item.find("{base}"); at != std::string::npos) item.replace(at, 6, base);
  }
  return items;
}

TEST_F(AgainstServer, TokenAndBaseUrlFromOptionsOrEnvironment) {
  // FF cannot occur in UTF-8, so reading this token at all would be an error; the row that uses it
  // shows that an unused environment value is not held against the user.
  const std::string bad_utf8 = "tok\xFF";
  // An option counts as given even when its value is empty: "--token=" hides the environment's
  // "env" and leaves the request without an authorization header, and an empty environment token
  // does the same. Where a token is in force the header reads "Agent " and the token.
  const SettingsCase cases[] = {
      {"options before the subcommand",
       {"--token", "opt", "--base-url", "{base}", "get-order", "--order-id", "42"},
       {},
       "Agent opt"},
      {"options after the subcommand",
       {"get-order", "--order-id", "42", "--token=opt", "--base-url={base}"},
       {},
       "Agent opt"},
      {"environment",
       {"get-order", "--order-id", "42"},
       {{"TARVENNA_AGENT_TOKEN", "env"}, {"TARVENNA_BASE_URL", "{base}"}},
       "Agent env"},
      {"option beats environment",
       {"--token", "opt", "get-order", "--order-id", "42"},
       {{"TARVENNA_AGENT_TOKEN", "env"}, {"TARVENNA_BASE_URL", "{base}"}},
       "Agent opt"},
      {"empty option beats environment",
       {"--token=", "get-order", "--order-id", "42"},
       {{"TARVENNA_AGENT_TOKEN", "env"}, {"TARVENNA_BASE_URL", "{base}"}},
       std::nullopt},
      {"empty environment token",
       {"get-order", "--order-id", "42"},
       {{"TARVENNA_AGENT_TOKEN", ""}, {"TARVENNA_BASE_URL", "{base}"}},
       std::nullopt},
      {"option beats an environment token that is not UTF-8",
       {"--token", "opt", "get-order", "--order-id", "42"},
       {{"TARVENNA_AGENT_TOKEN", bad_utf8}, {"TARVENNA_BASE_URL", "{base}"}},
       "Agent opt"},
      {"no token at all", {"--base-url", "{base}", "get-order", "--order-id", "42"}, {}, std::nullopt},
  };
  // The cases share one server, whose record keeps growing, so the count before each run is kept
  // to find the request that belongs to it.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildEnv env;
    // with_base works on lists, so a single value goes in as a list of one and is taken out again.
    for (const auto& [name, value] : c.env) env.set[name] = with_base({value}, base_url()).front();
    const ProcessResult r = kestrova(with_base(c.args, base_url()), env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"id\":42,\"state\":\"paid\"}\n");
    EXPECT_EQ(r.err, "");
    const auto received = requests();
    // Exactly one more request than before. This must be an ASSERT: with nothing new, back() would
    // give the request of the previous case, or be undefined on an empty list.
    ASSERT_EQ(received.size(), seen + 1);
    const RecordedRequest& request = received.back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/v1/orders/42");
    EXPECT_EQ(request.header("authorization"), c.authorization);
    seen = received.size();
  }
}

// Whatever went wrong on the command line, a token given as (or in place of) the value of
// --token shows on no output, and nothing is sent.
TEST_F(AgainstServer, UsageErrorsNeverShowTheToken) {
  // Held without dashes, so the search also finds it inside "-SECRETTOKEN123", "--SECRETTOKEN123"
  // and "--token=SECRETTOKEN123".
  constexpr std::string_view SECRET = "SECRETTOKEN123";
  const std::string missing_token = usage_error(
      "error: a value is required for '--token <TOKEN>' but none was supplied\n\n"
      "  tip: to pass a value that begins with '-', use '--token=VALUE'\n",
      "kestrova [OPTIONS] <COMMAND>");
  // Other unexpected arguments are quoted in the message. This text stands in when the word could
  // be a token, so the user learns what went wrong without the word being repeated.
  const std::string hidden =
      "error: unexpected argument found (not shown: it may hold the value of '--token <TOKEN>')\n";
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string expected_err;
  };
  // A word that begins with a dash is not accepted as the value of --token, so it must not be
  // quoted as an unknown option either. "--token=" is complete with an empty value, which turns
  // the next word into a stray argument. After "--" even "--token=SECRETTOKEN123" is a plain word,
  // not an option.
  const Case cases[] = {
      {"token that begins with a dash", {"--token", "-SECRETTOKEN123", "get-order", "--order-id", "42"}, missing_token},
      {"token that begins with two dashes",
       {"get-order", "--order-id", "42", "--token", "--SECRETTOKEN123"},
       usage_error("error: a value is required for '--token <TOKEN>' but none was supplied\n\n"
                   "  tip: to pass a value that begins with '-', use '--token=VALUE'\n",
                   "kestrova get-order [OPTIONS] --order-id <ORDER_ID>")},
      {"token left a stray word by an empty --token=",
       {"--token=", "SECRETTOKEN123", "get-order", "--order-id", "42"},
       usage_error(hidden, "kestrova [OPTIONS] <COMMAND>")},
      {"token spelt out after the end of options",
       {"get-order", "--order-id", "42", "--", "--token=SECRETTOKEN123"},
       usage_error(hidden, "kestrova get-order [OPTIONS] --order-id <ORDER_ID>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's URL goes in first, so that a request sent by mistake would land in the record
    // checked at the end instead of going elsewhere.
    std::vector<std::string> args = {"--base-url", base_url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = kestrova(args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    // Checked apart from the full text below, so the secret is still caught if someone copies a
    // leaking message into the table.
    EXPECT_EQ(r.err.find(SECRET), std::string::npos) << r.err;
    EXPECT_EQ(r.err, c.expected_err);
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(AgainstServer, EmptyBaseUrlOptionBeatsTheEnvironment) {
  ChildEnv env;
  // The environment points at the working server. If the empty option fell back to it, the order
  // would be found and the run would end with status 0 and one request on record.
  env.set["TARVENNA_BASE_URL"] = base_url();
  const ProcessResult r = kestrova({"--base-url=", "get-order", "--order-id", "42"}, env);
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "{\"error\":\"SERVER_ERROR\",\"message\":\"Platform error. Please retry later\"}\n");
  EXPECT_TRUE(requests().empty());
}

TEST_F(AgainstServer, ToolErrorIsAnEnvelopeWithItsStatus) {
  // Order 7 is unknown to the server and draws its 404. The client turns that into its own error
  // code and message, so the server's "not found" detail does not appear.
  const ProcessResult r = kestrova({"--base-url", base_url(), "get-order", "--order-id", "7"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "{\"error\":\"ORDER_NOT_FOUND\",\"message\":\"Order not found\"}\n");
  // The request on record shows that the error came from the server's answer and not from a check
  // made before sending.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(AgainstServer, BadObjectOptionStopsBeforeAnyRequest) {
  // {api_key: 1} is not JSON because the key has no quotes. The order number is the one the server
  // knows, so the object is the sole reason to fail.
  const ProcessResult r =
      kestrova({"--base-url", base_url(), "deliver-credential", "--order-id", "42", "--credential", "{api_key: 1}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The reason inside the parentheses is left open, and the beginning and end of the envelope are
  // fixed.
  EXPECT_TRUE(r.err.starts_with(R"({"error":"INVALID_ARGS","message":"--credential: must be a valid JSON object ()"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with(")\"}\n")) << r.err;
  EXPECT_TRUE(requests().empty());
}

// An object option either reaches the marketplace exactly as written or is refused with where it
// could not: a number past 64 bits would arrive rounded, a repeated member as one of its values.
TEST_F(AgainstServer, ObjectOptionsArriveAsWrittenOrAreRefused) {
  // A publish-item command without its object option. Rows whose words begin with an option are
  // appended to it, which keeps them down to the part under test.
  const std::vector<std::string> publish = {
      "publish-item", "--title", "Lamp", "--description", "Brass", "--price", "12.5", "--category-id", "3"};
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"an integer past 64 bits",
       {"deliver-credential", "--order-id", "42", "--credential", R"({"code":123456789012345678901234567890})"},
       "--credential: must be a valid JSON object (integer out of the 64-bit range at line 1 column 9)"},
      {"a negative integer past 64 bits",
       {"deliver-credential", "--order-id", "42", "--credential", "{\"pin\":\n -9223372036854775809}"},
       "--credential: must be a valid JSON object (integer out of the 64-bit range at line 2 column 2)"},
      {"a repeated member",
       {"deliver-credential", "--order-id", "42", "--credential", R"({"a":1,"a":2})"},
       "--credential: must be a valid JSON object (repeated key at line 1 column 8)"},
      {"a repeated member deeper down",
       {"--structured-attributes", R"({"size":{"w":1,"w":2}})"},
       "--structured-attributes: must be a valid JSON object (repeated key at line 1 column 16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--base-url", base_url()};
    // A row that begins with an option has no subcommand yet, so publish-item and its other
    // options come first. The remaining rows carry their own.
    if (c.args.front().starts_with("--")) args.insert(args.end(), publish.begin(), publish.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = kestrova(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, write_json({{"error", "INVALID_ARGS"}, {"message", c.message}}) + "\n");
  }
  EXPECT_TRUE(requests().empty());

  // The edges of both ranges, and the same key in different objects, travel exactly.
  const std::string exact = R"({"a":{"a":1},"max":18446744073709551615,"min":-9223372036854775808})";
  const ProcessResult r =
      kestrova({"--base-url", base_url(), "deliver-credential", "--order-id", "42", "--credential", exact});
  // The refused rows sent nothing, so this run's request is the first and sole one. Their record
  // has to be empty for front() below to be the right request.
  ASSERT_EQ(requests().size(), 1u) << r.err;
  // `exact` is written compactly and with its keys in order, so the body can be compared as text
  // even if the client parses the object and writes it again.
  EXPECT_EQ(requests().front().body, R"({"credential":)" + exact + "}");
}

// Runs the binary with its standard output on a pipe whose reader has gone, and SIGPIPE at its
// default action, as a shell leaves it for a pipeline whose consumer quit early.
ProcessResult kestrova_into_closed_pipe(const std::vector<std::string>& args) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Close-on-exec keeps the original descriptors out of the child, which gets just the copies made
  // for it as 1 and 2. The read end of `out` is closed before the spawn, so the child's first
  // write already finds no reader.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  ::close(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry the close-on-exec flag, so they stay open when the binary
  // starts.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An ignored signal stays ignored across exec, so a test runner that ignores SIGPIPE would pass
  // that on. Resetting it makes the child meet the signal as it would in an ordinary shell
  // pipeline.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The set of signals has no effect without this flag.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // The words must be complete before pointers into them are collected below, because growing the
  // vector may move the strings. By convention the first word is the program itself.
  std::vector<std::string> words{BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  // The argument list has to end with a null pointer, as does the environment below.
  argv.push_back(nullptr);
  // The child sees no other variable, so a token or base URL set for the test run cannot reach it.
  std::string path = "PATH=/usr/bin:/bin";
  char* envp[] = {path.data(), nullptr};
  pid_t pid = -1;
  // Returns an error number instead of setting errno, and `pid` is meaningful only when that
  // number is 0.
  const int spawned = posix_spawn(&pid, BINARY.c_str(), &actions, &attributes, argv.data(), envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);

  ProcessResult result;
  char buffer[4096];
  // Reads until end of file, which comes once no write end of the pipe is open; that is why the
  // parent has closed its own copy by now. A read interrupted by a signal is tried again, and any
  // other error ends the loop.
  for (;;) {
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n > 0) {
      result.err.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(err[0]);
  // The child is waited for after its output has been drained. In the other order, a child with
  // more to say than the pipe can hold would block on writing and not exit.
  int raw = 0;
  if (spawned == 0 && ::waitpid(pid, &raw, 0) == pid) {
    // Death by a signal is reported as a shell does it, as 128 plus the signal: a child killed by
    // SIGPIPE (13 on Linux) gives 141, which cannot be mistaken for the 74 expected below.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  return result;
}

// Whatever was to be printed is lost, so the run must not look like a success, nor die silently.
TEST_F(AgainstServer, OutputNobodyReadsEndsWithStatus74AndADiagnostic) {
  // The three kinds of output are covered in turn, since the diagnostic names what was lost.
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    std::string_view diagnostic;
  } cases[] = {
      {"tool result",
       {"--base-url", base_url(), "get-order", "--order-id", "42"},
       "kestrova: cannot write the result to standard output\n"},
      {"catalog", {"catalog"}, "kestrova: cannot write the catalog to standard output\n"},
      {"help", {"--help"}, "kestrova: cannot write the help to standard output\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = kestrova_into_closed_pipe(c.args);
    EXPECT_EQ(r.status, 74);
    EXPECT_EQ(r.err, c.diagnostic);
  }
  // The order is fetched once, and losing the output does not make the client ask again. The
  // catalog and the help send nothing.
  EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
}  // namespace kestrova::test
