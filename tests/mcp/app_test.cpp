// run(): the command line's streams and statuses, and whole sessions served to the end of input.
#include "app.hpp"

#include <kestrova/http.hpp>
#include <kestrova/json.hpp>

#include "fake_transport.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::mcp {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view INITIALIZE =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class McpRun : public ::testing::Test {
 protected:
  Outcome run_with(std::vector<std::string> options, std::string input) {
    options.insert(options.begin(), "/opt/bin/kestrova-mcp");
    const EnvLookup lookup = [this](std::string_view name) -> std::optional<std::string> {
      const auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    std::istringstream in(std::move(input));
    std::ostringstream out;
    std::ostringstream err;
    Outcome outcome;
    outcome.status = run(options, lookup, in, out, err, transport);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  // The answers on standard output, by their id's compact text.
  static std::map<std::string, Json> by_id(const std::string& out) {
    std::map<std::string, Json> answers;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      auto message = read_json(line);
      if (!message) {
        ADD_FAILURE() << "not JSON: " << line;
        continue;
      }
      const std::string id = write_json((*message)["id"]);
      EXPECT_FALSE(answers.contains(id)) << "answered twice: " << id;
      answers[id] = std::move(*message);
    }
    return answers;
  }

  Env env;
  test::FakeTransport transport;
};

struct StreamCase {
  std::string_view name;
  std::vector<std::string> options;
  int status;
  std::string_view out_starts;
  std::string_view err_starts;
};

TEST_F(McpRun, HelpVersionAndUsageErrorsTakeTheirStreamsAndStatuses) {
  const std::vector<StreamCase> cases = {
      {"help", {"--help"}, 0, "Serves the Tarvenna marketplace tools", ""},
      {"short_help", {"-h"}, 0, "Serves the Tarvenna marketplace tools", ""},
      {"version", {"--version"}, 0, "kestrova-mcp 0.1.0\n", ""},
      {"unknown_option", {"--port", "9"}, 64, "",
       "error: unexpected argument '--port' found\n\nUsage: kestrova-mcp [OPTIONS]\n\nFor more information, try '--help'.\n"},
      {"missing_value", {"--token"}, 64, "", "error: a value is required for '--token <TOKEN>'"},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run_with(c.options, std::string(INITIALIZE) + "\n");
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_TRUE(outcome.out.starts_with(c.out_starts)) << outcome.out;
    EXPECT_TRUE(outcome.err.starts_with(c.err_starts)) << outcome.err;
    if (c.out_starts.empty()) {
      EXPECT_EQ(outcome.out, "");
    }
    if (c.err_starts.empty()) {
      EXPECT_EQ(outcome.err, "");
    }
  }
  EXPECT_EQ(transport.request_count(), 0u);
}

TEST_F(McpRun, CallsTheServiceWithTheEnvironmentsTokenAndBaseUrlAndNeverShowsTheToken) {
  env = {{"TARVENNA_AGENT_TOKEN", "sekrit-token-77"}, {"TARVENNA_BASE_URL", "http://market.test/api"}};
  transport.answer(200, R"({"order_id":42,"state":"paid"})");
  transport.answer(401, R"({"detail":"sekrit-token-77 is not valid"})");
  const Outcome outcome = run_with(
      {}, std::string(INITIALIZE) + "\n" +
              R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_order","arguments":{"order_id":42}}})" +
              "\n" + R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_order","arguments":{"order_id":43}}})");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out.find("sekrit"), std::string::npos) << outcome.out;

  const auto answers = by_id(outcome.out);
  ASSERT_EQ(answers.size(), 3u) << outcome.out;
  const std::vector<HttpRequest> sent = transport.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(find_header(sent[0].headers, "authorization"), "Agent sekrit-token-77");
  // The two calls may reach the transport in either order; each answer follows its own request.
  const bool in_order = sent[0].url == "http://market.test/api/v1/orders/42";
  EXPECT_EQ(sent[in_order ? 1 : 0].url, "http://market.test/api/v1/orders/43");
  const std::string ok_id = in_order ? "1" : "2";
  const std::string refused_id = in_order ? "2" : "1";
  EXPECT_EQ(write_json(answers.at(ok_id)["result"]["structuredContent"]), R"({"order_id":42,"state":"paid"})");
  EXPECT_EQ(write_json(answers.at(refused_id)["result"]["structuredContent"]),
            R"({"error":"UNAUTHORIZED","message":"Agent token invalid or expired"})");
}

TEST_F(McpRun, ATokenThatIsNotUtf8IsNotSent) {
  env = {{"TARVENNA_AGENT_TOKEN", "bad\xC3\x28"}, {"TARVENNA_BASE_URL", "http://market.test/api"}};
  transport.answer(200, R"({"balance":1})");
  const Outcome outcome = run_with(
      {}, std::string(INITIALIZE) + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_wallet"}})");
  EXPECT_EQ(outcome.status, 0);
  ASSERT_EQ(transport.request_count(), 1u);
  EXPECT_EQ(find_header(transport.requests()[0].headers, "authorization"), std::nullopt);
}

TEST_F(McpRun, AnswersEveryCallOfAFloodBeforeEnding) {
  constexpr int CALLS = 150;  // more than the workers and the queue hold together
  std::string input = std::string(INITIALIZE) + "\n";
  for (int i = 1; i <= CALLS; ++i) {
    transport.answer(200, R"({"ok":true})");
    input += R"({"jsonrpc":"2.0","id":"call-)" + std::to_string(i) +
             R"(","method":"tools/call","params":{"name":"list_categories"}})" + "\n";
  }
  const Outcome outcome = run_with({"--base-url", "http://market.test/api"}, input);
  EXPECT_EQ(outcome.status, 0);
  const auto answers = by_id(outcome.out);
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(CALLS) + 1);
  for (int i = 1; i <= CALLS; ++i) {
    const std::string id = "\"call-" + std::to_string(i) + "\"";
    ASSERT_TRUE(answers.contains(id)) << id;
    EXPECT_EQ(answers.at(id)["result"]["isError"], false);
  }
  EXPECT_EQ(transport.request_count(), static_cast<std::size_t>(CALLS));
}

}  // namespace
}  // namespace kestrova::mcp
