// One whole invocation through kestrova::cli::run: streams, exit statuses, token and base URL,
// with a recording transport in place of the network.
#include "app.hpp"
#include "command_tree.hpp"
#include "connection.hpp"
#include "fake_transport.hpp"

#include <kestrova/http.hpp>
#include <kestrova/json.hpp>
#include <kestrova/rest_client.hpp>
#include <kestrova/tool_def.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::cli {
namespace {

using command_line::Command;

// Drives the command line inside the test process, with a map for the environment, string streams
// for output and a fake transport for the network. A test sets env and the standing reply, calls
// run_with, then checks the Outcome and the requests the transport recorded. Table tests reuse one
// transport for all rows, so they clear the record, compare counts before and after, or check once
// at the end that nothing was sent. The last test skips run and checks settle_connection on parsed
// words directly.
struct Outcome {
  // No expected exit status is -1, so an outcome that was never filled in cannot pass.
  int status = -1;
  std::string out;
  std::string err;
};

// GoogleTest builds a new fixture object for each test, so env starts empty and no request or
// reply carries over from another test.
class AppRun : public ::testing::Test {
 protected:
  // A successful empty object is the standing reply, so tests that look only at the request or at
  // a refusal need not set one.
  AppRun() { transport.answer_always(HttpResponse{200, {}, "{}"}); }

  // Takes the words after the program name and puts a full path in front: {"ping"} becomes
  // {"/usr/bin/kestrova", "ping"}. The usage text expected further down still says plain
  // "kestrova".
  Outcome run_with(std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/bin/kestrova");
    std::ostringstream out;
    std::ostringstream err;
    // Reads the fixture's map, never the real environment, so results do not depend on the
    // machine. A name that is absent gives nullopt, while one set to "" gives an empty string; the
    // two are different cases for the connection settings.
    const EnvLookup lookup = [this](std::string_view name) -> std::optional<std::string> {
      const auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    Outcome outcome;
    outcome.status = run(words, lookup, out, err, transport);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  // Replaces the standing reply for the runs that follow; call it before run_with.
  void answer(std::uint16_t status, std::string body, std::vector<HttpHeader> headers = {}) {
    transport.answer_always(HttpResponse{status, std::move(headers), std::move(body)});
  }

  // Gives nullopt when the header is absent and also when the record does not hold exactly one
  // request. A test with several runs must therefore clear the requests in between, and one that
  // expects no header should also check that the run succeeded.
  std::optional<std::string> sent_header(std::string_view name) const {
    const std::vector<HttpRequest> requests = transport.requests();
    if (requests.size() != 1) return std::nullopt;
    const auto value = find_header(requests.front().headers, name);
    if (!value) return std::nullopt;
    // Copied into a string because the local list of requests ends with this function.
    return std::string(*value);
  }

  std::map<std::string, std::string> env;
  test::FakeTransport transport;
};

TEST_F(AppRun, ResultIsOneCompactLineOnStandardOutput) {
  env["TARVENNA_AGENT_TOKEN"] = "tok-1";
  // Spaces, line breaks and key order differ from the expected line on purpose: the output has the
  // keys sorted as id, price, state, which shows the body is parsed and written anew rather than
  // passed through.
  answer(200, "{ \"state\" : \"paid\",\n \"id\": 42, \"price\": 12.5 }\n");
  const Outcome o = run_with({"get-order", "--order-id", "42"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "{\"id\":42,\"price\":12.5,\"state\":\"paid\"}\n");
  EXPECT_EQ(o.err, "");
  ASSERT_EQ(transport.request_count(), 1u);
  EXPECT_EQ(transport.requests()[0].method, HttpMethod::Get);
  EXPECT_EQ(transport.requests()[0].url, std::string(DEFAULT_BASE_URL) + "/v1/orders/42");
  EXPECT_EQ(sent_header("authorization"), "Agent tok-1");
}

// The quotes keep a text result valid JSON for whatever reads standard output. No token is set
// here, and the run still succeeds.
TEST_F(AppRun, StringResultKeepsItsQuotes) {
  answer(200, "\"all good\"");
  const Outcome o = run_with({"get-wallet"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "\"all good\"\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(AppRun, ToolWithoutRequiredParametersRunsWithNoOptions) {
  answer(200, "[{\"id\":1}]");
  const Outcome o = run_with({"list-categories"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "[{\"id\":1}]\n");
  ASSERT_EQ(transport.request_count(), 1u);
  // With no options given, the URL ends at the path, without a query.
  EXPECT_EQ(transport.requests()[0].url, std::string(DEFAULT_BASE_URL) + "/v1/categories");
}

TEST_F(AppRun, DefaultsReachTheRequest) {
  // "-3" must be taken as the value of --min-price, not as another option, and being a number
  // parameter it is sent as -3.0. limit=20 and sort=newest are filled in although not given, and
  // the /api path of the base URL stays in front of /v1.
  const Outcome o = run_with({"--base-url", "http://127.0.0.1:9/api", "search-items", "--min-price", "-3"});
  EXPECT_EQ(o.status, 0);
  ASSERT_EQ(transport.request_count(), 1u);
  EXPECT_EQ(transport.requests()[0].url, "http://127.0.0.1:9/api/v1/items?limit=20&min_price=-3.0&sort=newest");
}

// One row: the reply the marketplace gives, then the error line (without its line break) and exit
// status it must turn into.
struct FailureCase {
  std::string_view name;
  std::vector<std::string> words;
  std::uint16_t http_status;
  std::string body;
  std::vector<HttpHeader> headers;
  std::string_view envelope;
  int status;
};

// The HTTP status alone does not settle the outcome. A 403 ends in status 3, 4 or 9 depending on
// its detail, a 404 is always 7 but its wording follows the tool called, and a 200 whose body is
// not JSON counts as a server error.
TEST_F(AppRun, ToolErrorIsOneEnvelopeLineOnStandardErrorWithTheKindsStatus) {
  const std::vector<std::string> get_order = {"get-order", "--order-id", "42"};
  // The sandbox row needs the raw string delimiter j because its text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  const FailureCase cases[] = {
      {"validation",
       get_order,
       422,
       R"({"detail":"price too low"})",
       {},
       R"({"error":"INVALID_ARGS","message":"Invalid arguments: price too low"})",
       1},
      {"unauthorized",
       get_order,
       401,
       "",
       {},
       R"({"error":"UNAUTHORIZED","message":"Agent token invalid or expired"})",
       2},
      {"insufficient scope",
       get_order,
       403,
       R"({"detail":{"error":"insufficient_scope","required":"orders:read"}})",
       {},
       R"({"error":"INSUFFICIENT_SCOPE","message":"Insufficient permissions. Required scope: orders:read"})",
       3},
      {"sandbox limit",
       {"pay-order", "--order-id", "1"},
       403,
       R"({"detail":{"error":"sandbox_limit","limit":5000}})",
       {},
       R"j({"error":"AGENT_SANDBOX_LIMIT","message":"Agent sandbox limit exceeded (limit: 5000)"})j",
       4},
      {"rate limited",
       get_order,
       429,
       "",
       {{"Retry-After", "30"}},
       R"({"error":"RATE_LIMITED","message":"Rate limited. Retry after 30 seconds"})",
       6},
      {"order not found", get_order, 404, "", {}, R"({"error":"ORDER_NOT_FOUND","message":"Order not found"})", 7},
      {"item not found",
       {"get-item", "--item-id", "3"},
       404,
       "",
       {},
       R"({"error":"ITEM_NOT_FOUND","message":"Item not found or delisted"})",
       7},
      {"conversation not found",
       {"get-messages", "--conversation-id", "3"},
       404,
       "",
       {},
       R"({"error":"CONVERSATION_NOT_FOUND","message":"Conversation not found"})",
       7},
      {"server error",
       get_order,
       500,
       "oops",
       {},
       R"({"error":"SERVER_ERROR","message":"Platform error. Please retry later"})",
       8},
      {"success that is not JSON",
       get_order,
       200,
       "<html>",
       {},
       R"({"error":"SERVER_ERROR","message":"Platform error. Please retry later"})",
       8},
      {"forbidden, message escaped on one line",
       get_order,
       403,
       R"({"detail":"say \"no\"\nnow"})",
       {},
       R"({"error":"FORBIDDEN","message":"Permission denied: say \"no\"\nnow"})",
       9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the count checked at the end of the row would include earlier rows.
    transport.clear_requests();
    answer(c.http_status, c.body, c.headers);
    const Outcome o = run_with(c.words);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, std::string(c.envelope) + "\n");
    // Exactly one request also means that no reply, not even 429 or 500, is retried.
    EXPECT_EQ(transport.request_count(), 1u);
  }
}

// Here no HTTP reply exists at all, yet the line and status equal those of a 500, so a caller
// handles both in the same way.
TEST_F(AppRun, TransportFailureIsAServerError) {
  transport.answer_always(std::unexpected(TransportFailure::Connect));
  const Outcome o = run_with({"ping"});
  EXPECT_EQ(o.status, 8);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "{\"error\":\"SERVER_ERROR\",\"message\":\"Platform error. Please retry later\"}\n");
}

// An array is valid JSON but not an object, so the message names the type found and its position.
// It also names the option as typed, with its dashes.
TEST_F(AppRun, BadObjectOptionIsInvalidArgsBeforeAnyRequest) {
  const Outcome o = run_with({"deliver-credential", "--order-id", "5", "--credential", "[\"key\"]"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "{\"error\":\"INVALID_ARGS\",\"message\":\"--credential: must be a valid JSON object (invalid type: array, "
            "expected a JSON object at line 1 column 1)\"}\n");
  EXPECT_TRUE(transport.requests().empty());

  // The unquoted key makes this invalid JSON. Only the start and end of the message are checked,
  // leaving the parser's own wording between them free to change.
  const Outcome malformed = run_with({"update-item", "--item-id", "5", "--structured-attributes", "{brand: 1}"});
  EXPECT_EQ(malformed.status, 1);
  EXPECT_TRUE(malformed.err.starts_with(
      "{\"error\":\"INVALID_ARGS\",\"message\":\"--structured-attributes: must be a valid JSON object ("))
      << malformed.err;
  EXPECT_TRUE(malformed.err.ends_with(")\"}\n")) << malformed.err;
  EXPECT_TRUE(transport.requests().empty());
}

// 5.0 is a number but not an integer, so it does not fit an item id. The message names item_id
// rather than --item-id, unlike the object options above, where the option itself is named.
TEST_F(AppRun, ValueThatDoesNotFitItsTypeIsRejectedByTheToolBeforeAnyRequest) {
  const Outcome o = run_with({"get-item", "--item-id", "5.0"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "{\"error\":\"INVALID_ARGS\",\"message\":\"Invalid arguments: missing or invalid item_id\"}\n");
  EXPECT_TRUE(transport.requests().empty());
}

// The conversion keeps its rules and leaves as text a value that fits no type: a quantity left as
// text is refused in the dispatch's words (ordering one in its place would order another amount),
// while any other such text, and a value that converts, goes out as given for the marketplace to
// judge.
TEST_F(AppRun, AQuantityIsOrderedAsGivenOrRefused) {
  // `body` is compared only in rows that go out; refused rows leave it empty.
  struct Case {
    std::string_view name;
    std::vector<std::string> words;
    std::string_view refused;  // the argument named, or empty when the request goes out
    std::string_view body;
  };
  const std::vector<Case> cases = {
      {"fraction", {"place-order", "--item-id", "4", "--quantity", "2.5"}, "quantity", ""},
      {"trailing letter", {"place-order", "--item-id", "4", "--quantity", "3x"}, "quantity", ""},
      {"text for a limit", {"search-items", "--limit", "ten"}, "", ""},
      {"text for a price", {"search-items", "--min-price", "cheap"}, "", ""},
      {"text for a new price", {"update-item", "--item-id", "4", "--price", "cheap"}, "", R"({"price":"cheap"})"},
      {"three", {"place-order", "--item-id", "4", "--quantity", "3"}, "", R"({"item_id":4,"quantity":3})"},
      {"zero goes to the marketplace",
       {"place-order", "--item-id", "4", "--quantity", "0"},
       "",
       R"({"item_id":4,"quantity":0})"},
      {"absent means one", {"place-order", "--item-id", "4"}, "", R"({"item_id":4,"quantity":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport.answer_always(HttpResponse{201, {}, R"({"id":1})"});
    // Requests pile up over the rows here, so each row is judged by the growth since this count:
    // one more when sent, none when refused.
    const std::size_t sent = transport.requests().size();
    const Outcome o = run_with(c.words);
    if (c.refused.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      // Must stop the test on failure, since back() on an empty list is undefined.
      ASSERT_EQ(transport.requests().size(), sent + 1);
      // A request without a body and one with an empty body compare alike, which suits the search
      // rows. For update-item, "cheap" arrives as a JSON string, while "3" for a quantity arrives
      // as the number 3.
      EXPECT_EQ(transport.requests().back().body.value_or(""), c.body);
      continue;
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "{\"error\":\"INVALID_ARGS\",\"message\":\"Invalid arguments: missing or invalid " +
                         std::string(c.refused) + "\"}\n");
    // A refusal has to come before anything is sent, so the count stays as it was.
    EXPECT_EQ(transport.requests().size(), sent);
  }
}

TEST_F(AppRun, ObjectOptionReachesTheBody) {
  const Outcome o = run_with({"deliver-credential", "--order-id", "5", "--credential", "{\"api_key\": \"k\"}"});
  EXPECT_EQ(o.status, 0);
  ASSERT_EQ(transport.request_count(), 1u);
  // The option's text is nested as an object, not as a quoted string, and its space after the
  // colon is gone. The order id does not appear in the body.
  EXPECT_EQ(transport.requests()[0].body, "{\"credential\":{\"api_key\":\"k\"}}");
}

// One row: the exit status, the stream that must carry text and how that text begins; the other
// stream must stay empty.
struct StreamCase {
  std::string_view name;
  std::vector<std::string> words;
  int status;
  bool on_stdout;
  std::string_view starts_with;
};

// Help that was asked for goes to standard output with status 0, and usage errors go to standard
// error with 64. Calling with no arguments is the mixed case: help text on standard error, but
// status 0. Tool names are typed with dashes, so get_item is unknown.
TEST_F(AppRun, HelpAndUsageErrorsGoToTheirStreamsWithoutARequest) {
  const StreamCase cases[] = {
      {"no arguments",
       {},
       0,
       false,
       "KESTROVA marketplace CLI for AI agents.\n\nUsage: kestrova [OPTIONS] <COMMAND>\n"},
      {"help option", {"--help"}, 0, true, "KESTROVA marketplace CLI for AI agents.\n"},
      {"help subcommand", {"help"}, 0, true, "KESTROVA marketplace CLI for AI agents.\n"},
      {"help of a tool", {"help", "get-item"}, 0, true, "Get detailed information about a specific item"},
      {"tool's own help", {"get-order", "-h"}, 0, true, "Get the current status and details of one of your orders"},
      {"missing required option",
       {"deliver-credential", "--order-id", "1"},
       64,
       false,
       "error: the following required arguments were not provided:\n  --credential <CREDENTIAL>\n"},
      {"token without subcommand", {"--token", "t"}, 64, false, "error: 'kestrova' requires a subcommand"},
      {"underscore subcommand", {"get_item"}, 64, false, "error: unrecognized subcommand 'get_item'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run_with(c.words);
    EXPECT_EQ(o.status, c.status);
    const std::string& used = c.on_stdout ? o.out : o.err;
    const std::string& unused = c.on_stdout ? o.err : o.out;
    EXPECT_TRUE(used.starts_with(c.starts_with)) << used;
    EXPECT_TRUE(used.ends_with("\n"));
    EXPECT_EQ(unused, "");
  }
  // The transport is never cleared in the loop, so this one check covers every row.
  EXPECT_TRUE(transport.requests().empty());
}

TEST_F(AppRun, CatalogIsIndentedOnStandardOutputWithoutARequest) {
  // An unusable address in the environment must not stop the catalog, which needs no connection.
  // Its output is indented by two spaces, unlike the single line of a tool result.
  env["TARVENNA_BASE_URL"] = "not a url";
  const Outcome o = run_with({"catalog", "--token", "ignored"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.out.starts_with("{\n  \"commands\": [\n    {\n      \"args\": [],\n      \"command\": \"ping\",\n"));
  EXPECT_TRUE(o.out.ends_with("\n  ]\n}\n"));
  EXPECT_TRUE(transport.requests().empty());
}

// Calls run directly because run_with creates its own working streams. A tool result, the catalog
// and the help text each have to notice the failed stream.
TEST_F(AppRun, UnwritableOutputIsNotASuccess) {
  const EnvLookup no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  const std::vector<std::vector<std::string>> runs = {
      {"kestrova", "ping"}, {"kestrova", "catalog"}, {"kestrova", "--help"}};
  for (const auto& words : runs) {
    SCOPED_TRACE(words.back());
    std::ostringstream out;
    // With badbit set beforehand every write is dropped and the stream stays failed, much like a
    // closed pipe or a full disk.
    out.setstate(std::ios::badbit);
    std::ostringstream err;
    EXPECT_EQ(run(words, no_env, out, err, transport), 74);
    EXPECT_TRUE(err.str().starts_with("kestrova: cannot write")) << err.str();
  }
}

TEST_F(AppRun, TokenAndBaseUrlReachTheRequest) {
  env["TARVENNA_AGENT_TOKEN"] = "from-env";
  env["TARVENNA_BASE_URL"] = "http://env.example/api";
  // Both sources are set, so the values seen in the request prove that the options win.
  Outcome o =
      run_with({"get-order", "--order-id", "7", "--token", "from-option", "--base-url", "http://opt.example/x"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(transport.requests().at(0).url, "http://opt.example/x/v1/orders/7");
  EXPECT_EQ(sent_header("authorization"), "Agent from-option");

  // The checks below read the first request and expect exactly one, so the previous run's must go.
  transport.clear_requests();
  o = run_with({"get-order", "--order-id", "7"});
  EXPECT_EQ(transport.requests().at(0).url, "http://env.example/api/v1/orders/7");
  EXPECT_EQ(sent_header("authorization"), "Agent from-env");

  transport.clear_requests();
  // An empty token given as an option still overrides "from-env", and it leaves the header out
  // altogether instead of sending "Agent" with nothing after it.
  o = run_with({"--token=", "get-order", "--order-id", "7"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(sent_header("authorization"), std::nullopt);
}

// `token` is "" both when nothing was given and when an empty one was, whereas `base_url` keeps
// the two apart: nullopt for not given, "" for given empty.
struct SettleCase {
  std::string_view name;
  std::vector<std::string> words;
  std::map<std::string, std::string> env;
  std::string token;
  std::optional<std::string> base_url;
};

// Each setting is looked for in the options first and then in the environment. An empty value
// counts as given in either place, so "--token=" hides t-env.
TEST(SettleConnection, OptionThenValidEnvironmentThenNothing) {
  // The byte 0xFF never occurs in UTF-8. The last row pairs this token with a base URL that has a
  // query, and still succeeds because both options are present.
  const std::string bad_utf8 = "to\xFFken";
  const SettleCase cases[] = {
      {"nothing anywhere", {"ping"}, {}, "", std::nullopt},
      {"environment",
       {"ping"},
       {{"TARVENNA_AGENT_TOKEN", "t-env"}, {"TARVENNA_BASE_URL", "http://env"}},
       "t-env",
       "http://env"},
      {"options before the subcommand win",
       {"--token", "t-opt", "--base-url", "http://opt", "ping"},
       {{"TARVENNA_AGENT_TOKEN", "t-env"}, {"TARVENNA_BASE_URL", "http://env"}},
       "t-opt",
       "http://opt"},
      {"options after the subcommand win",
       {"ping", "--token", "t-opt", "--base-url=http://opt"},
       {{"TARVENNA_AGENT_TOKEN", "t-env"}, {"TARVENNA_BASE_URL", "http://env"}},
       "t-opt",
       "http://opt"},
      {"empty options win",
       {"ping", "--token=", "--base-url", ""},
       {{"TARVENNA_AGENT_TOKEN", "t-env"}, {"TARVENNA_BASE_URL", "http://env"}},
       "",
       ""},
      {"empty environment is kept", {"ping"}, {{"TARVENNA_AGENT_TOKEN", ""}, {"TARVENNA_BASE_URL", ""}}, "", ""},
      {"options stand in for environment that could not be used",
       {"ping", "--token", "t-opt", "--base-url", "http://opt"},
       {{"TARVENNA_AGENT_TOKEN", bad_utf8}, {"TARVENNA_BASE_URL", "http://env?x=1"}},
       "t-opt",
       "http://opt"},
  };
  const Command root = build_cli(tool_registry());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = c.words;
    // parse expects the program name as the first word, as run does.
    words.insert(words.begin(), "kestrova");
    const auto matches = parse(root, words);
    // Stops the whole test on failure, because `*matches` below may only be read when parsing
    // succeeded.
    ASSERT_TRUE(matches.has_value()) << matches.error().render();
    const EnvLookup lookup = [&c](std::string_view name) -> std::optional<std::string> {
      const auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const auto connection = settle_connection(*matches, lookup);
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    EXPECT_EQ(connection->token, c.token);
    // Comparing optionals tells nullopt from "", which the first row and the empty rows rely on.
    EXPECT_EQ(connection->base_url, c.base_url);
  }
}

}  // namespace
}  // namespace kestrova::cli
