// The settings both programs run with, through the built programs against a capture server on
// 127.0.0.1: variables that cannot be read and base URLs that cannot be joined are refused with
// nothing sent, trailing slashes are dropped, and a password in the base URL is never shown.
#include <kestrova/json.hpp>

#include "process.hpp"
#include "scripted_server.hpp"
#include "test_values.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::test {
namespace {

const std::string KESTROVA_MCP = KESTROVA_MCP_BINARY;

// A tools/call of ping in the stateless protocol revision: one line, answered with one line.
constexpr std::string_view MCP_PING =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ping","arguments":{},)"
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})"
    "\n";

std::string kestrova_usage_error(std::string_view message) {
  return "error: " + std::string(message) +
         "\n\nUsage: kestrova ping [OPTIONS]\n\nFor more information, try '--help'.\n";
}

std::string mcp_usage_error(std::string_view message) {
  return "error: " + std::string(message) +
         "\n\nUsage: kestrova-mcp [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// Records every request and answers health checks; also stands as the proxy of every scheme, so a
// call that went to the default marketplace instead would show here as a CONNECT.
class Capture {
 public:
  [[nodiscard]] std::string url() const { return server_.url(); }
  [[nodiscard]] std::size_t connections() const { return server_.connection_count(); }
  [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }
  [[nodiscard]] ChildEnv env(std::map<std::string, std::string> variables) const {
    for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
      variables[proxy] = url();
    return ChildEnv{std::move(variables), {}};
  }

 private:
  ScriptedServer server_{std::vector<ScriptedAnswer>{ScriptedAnswer::json(200, R"({"db":"up"})")}};
};

struct RefusalCase {
  std::string_view name;
  std::vector<std::string> args;           // after "ping"; "{base}" is the capture server's base URL
  std::map<std::string, std::string> env;  // likewise
  std::string message;                     // the "error:" line without its prefix
  bool for_mcp = true;                     // kestrova-mcp takes the same settings
};

std::string with_base(std::string text, const std::string& base) {
  if (const auto at = text.find("{base}"); at != std::string::npos) text.replace(at, 6, base);
  return text;
}

TEST(Configuration, UnusableSettingsAreUsageErrorsAndNothingIsSent) {
  const std::string not_utf8 = "\xFF";
  const RefusalCase cases[] = {
      {"base URL variable not UTF-8",
       {},
       {{"TARVENNA_AGENT_TOKEN", "t"}, {"TARVENNA_BASE_URL", "{base}/api" + not_utf8}},
       "TARVENNA_BASE_URL is set but its value is not valid UTF-8"},
      {"token variable not UTF-8",
       {},
       {{"TARVENNA_AGENT_TOKEN", "t" + not_utf8}, {"TARVENNA_BASE_URL", "{base}/api"}},
       "TARVENNA_AGENT_TOKEN is set but its value is not valid UTF-8"},
      {"base URL option with a query",
       {"--base-url", "{base}/api?x=1"},
       {{"TARVENNA_AGENT_TOKEN", "t"}},
       "invalid base URL in '--base-url <BASE_URL>': it has a query (from '?'), which a base URL may not have"},
      {"base URL option with a fragment",
       {"--base-url={base}/api#frag"},
       {{"TARVENNA_AGENT_TOKEN", "t"}},
       "invalid base URL in '--base-url <BASE_URL>': it has a fragment (from '#'), which a base URL may not have"},
      {"base URL variable with a query",
       {},
       {{"TARVENNA_AGENT_TOKEN", "t"}, {"TARVENNA_BASE_URL", "{base}/api?"}},
       "invalid base URL in TARVENNA_BASE_URL: it has a query (from '?'), which a base URL may not have"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Capture capture;
    std::map<std::string, std::string> variables;
    for (const auto& [name, value] : c.env) variables[name] = with_base(value, capture.url());
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(with_base(arg, capture.url()));

    std::vector<std::string> cli_args = {"ping"};
    cli_args.insert(cli_args.end(), args.begin(), args.end());
    const ProcessResult cli = run_process(test::KESTROVA, cli_args, capture.env(variables));
    EXPECT_EQ(cli.status, 64);
    EXPECT_EQ(cli.out, "");
    EXPECT_EQ(cli.err, kestrova_usage_error(c.message));

    const ProcessResult mcp = run_process(KESTROVA_MCP, args, capture.env(variables), MCP_PING);
    EXPECT_EQ(mcp.status, 64);
    EXPECT_EQ(mcp.out, "");
    EXPECT_EQ(mcp.err, mcp_usage_error(c.message));

    EXPECT_EQ(capture.connections(), 0u) << "a refused setting sends nothing, not even through a proxy";
  }
}

// "http://host/api/" is the same API root as "http://host/api": every call, ping included, goes
// to the one path.
TEST(Configuration, TrailingSlashesOfTheBaseUrlAreDropped) {
  const Capture capture;
  for (const std::string suffix : {"/api/", "/api//"}) {
    SCOPED_TRACE(suffix);
    const ProcessResult r = run_process(test::KESTROVA, {"ping", "--base-url", capture.url() + suffix}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto requests = capture.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/api/health");
  }
}

// Wherever the base URL comes from and whichever program shows it, its password is "***".
TEST(Configuration, APasswordInTheBaseUrlIsNeverShown) {
  constexpr std::string_view PASSWORD = "s3cretpw";
  const Capture capture;
  const std::string authority = capture.url().substr(std::string_view("http://").size());
  const std::string base = "http://user:" + std::string(PASSWORD) + "@" + authority + "/api";
  const std::string shown = "http://user:***@" + authority + "/api";

  const ProcessResult by_option = run_process(test::KESTROVA, {"ping", "--base-url", base, "--token", "t"}, {});
  const ProcessResult by_variable =
      run_process(test::KESTROVA, {"ping"}, ChildEnv{{{"TARVENNA_BASE_URL", base}, {"TARVENNA_AGENT_TOKEN", "t"}}, {}});
  for (const ProcessResult* r : {&by_option, &by_variable}) {
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(r->out, R"({"backend":")" + shown + R"(","health":{"db":"up"},"status":"pong"})" + "\n");
    EXPECT_EQ(r->err, "");
  }

  // Input stays open until the call is answered: at its end, calls not yet started never start.
  Child mcp(KESTROVA_MCP, {"--base-url", base, "--token", "t"});
  mcp.write(MCP_PING);
  const std::optional<std::string> line = mcp.read_line();
  mcp.close_input();
  EXPECT_EQ(mcp.wait(), 0);
  ASSERT_TRUE(line.has_value()) << mcp.error_output();
  EXPECT_EQ(line->find(PASSWORD), std::string::npos) << *line;
  EXPECT_EQ(mcp.error_output().find(PASSWORD), std::string::npos) << mcp.error_output();
  const auto answer = read_json(*line);
  ASSERT_TRUE(answer.has_value()) << *line;
  EXPECT_EQ((*answer)["result"]["structuredContent"]["backend"], shown) << *line;
  EXPECT_EQ(capture.requests().size(), 3u);
}

}  // namespace
}  // namespace kestrova::test
