// kestrova-mcp as a host drives it: lines through pipes, real calls to a marketplace on 127.0.0.1.
#include <kestrova/json.hpp>
#include <kestrova/tool_def.hpp>

#include "arrivals.hpp"
#include "process.hpp"
#include "sandbox_launcher.hpp"
#include "scripted_server.hpp"
#include "test_values.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {
namespace {

using test::Child;
using test::ChildEnv;
using test::RecordedRequest;
using test::ScriptedAnswer;
using test::ScriptedServer;

constexpr std::string_view MCP_TOKEN = "mcp-e2e-secret-token";
constexpr std::string_view STDIO_INITIALIZE =
    R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";
constexpr std::string_view META =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
// Bounds a test's own waits, so a fault fails the test instead of hanging it.
constexpr std::chrono::seconds BOUND{20};

std::string call_line(std::string_view id, std::string_view tool, std::string_view arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}}";
}

std::string stateless_call_line(std::string_view id, std::string_view tool, std::string_view arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(arguments) + "," + std::string(META) + "}}";
}

ChildEnv agent_env(std::string_view token, const std::string& base_url) {
  return ChildEnv{{{"TARVENNA_AGENT_TOKEN", std::string(token)}, {"TARVENNA_BASE_URL", base_url}}, {}};
}

// One kestrova-mcp child with a token and a base URL in its environment.
class McpPeer {
 public:
  McpPeer(const ScriptedServer& server, std::vector<std::string> options = {})
      : McpPeer(MCP_TOKEN, server.url() + "/api", std::move(options)) {}
  McpPeer(std::string_view token, const std::string& base_url, std::vector<std::string> options = {})
      : token_(token), child_(KESTROVA_MCP_BINARY, std::move(options), agent_env(token, base_url)) {}

  void send(std::string_view line) { child_.write(std::string(line) + "\n"); }

  /// The next line of output, read as JSON; null (and a failure) when none came in time.
  Json next() {
    const std::optional<std::string> line = child_.read_line(BOUND);
    if (!line) {
      ADD_FAILURE() << "no answer; stderr: " << child_.error_output();
      return Json();
    }
    EXPECT_EQ(line->find(token_), std::string::npos) << *line;
    return test::json_of(*line);
  }

  Json ask(std::string_view line) {
    send(line);
    return next();
  }

  /// Ends the input and returns the exit status; nothing may be left unread on standard output.
  int finish() {
    child_.close_input();
    const int status = child_.wait(BOUND);
    EXPECT_EQ(child_.rest_of_output(), "");
    EXPECT_EQ(child_.error_output().find(token_), std::string::npos) << child_.error_output();
    return status;
  }

  Child& child() { return child_; }

 private:
  std::string token_;
  Child child_;
};

TEST(McpHandshake, InitializeListCallAndEndOfInput) {
  ScriptedServer server([](const RecordedRequest& request) {
    if (request.target == "/api/v1/orders/42") return ScriptedAnswer::json(200, R"({"order_id":42,"state":"paid"})");
    return ScriptedAnswer::json(500, "{}");
  });
  McpPeer peer(server);

  Json opened = peer.ask(STDIO_INITIALIZE);
  // The instructions tell agents how the tools fit together (amounts, limits, held payments,
  // unknown outcomes, the read-only switch); their words are the session tests' business.
  EXPECT_NE(opened["result"].value("instructions", "").find("outcome"), std::string::npos) << write_json(opened);
  opened["result"].erase("instructions");
  EXPECT_EQ(
      opened,
      test::json_of(
          R"({"jsonrpc":"2.0","id":"init","result":{"protocolVersion":"2025-11-25",)"
          R"("capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"kestrova","version":"0.1.0"}}})"));
  // Neither the notification nor the blank line is answered: the next line is the ping's answer.
  peer.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  peer.send("");
  EXPECT_EQ(peer.ask(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
            test::json_of(R"({"jsonrpc":"2.0","id":"p","result":{}})"));

  const Json list = peer.ask(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_TRUE(list.contains("result")) << write_json(list);
  const Json& tools = list["result"]["tools"];
  // The list is the command line's catalog, tool for tool, with the registry's schemas verbatim.
  const test::ProcessResult catalog_run = test::run_process(KESTROVA_BINARY, {"catalog"});
  ASSERT_EQ(catalog_run.status, 0) << catalog_run.err;
  const Json catalog = test::json_of(catalog_run.out);
  const std::vector<ToolDef> registry = tool_registry();
  ASSERT_EQ(tools.size(), catalog["commands"].size());
  ASSERT_EQ(tools.size(), registry.size());
  for (std::size_t i = 0; i < registry.size(); ++i) {
    SCOPED_TRACE(registry[i].name);
    const Json& command = catalog["commands"][i];
    EXPECT_EQ(tools[i]["name"], command["tool"]);
    EXPECT_EQ(tools[i]["description"], command["description"]);
    EXPECT_EQ(write_json(tools[i]["inputSchema"]), write_json(registry[i].input_schema));
    EXPECT_EQ(tools[i]["annotations"]["openWorldHint"], true);
    EXPECT_EQ(tools[i]["annotations"]["readOnlyHint"], command["tier"].get<int>() <= 1);
  }

  EXPECT_EQ(
      peer.ask(call_line("3", "get_order", R"({"order_id":42})")),
      test::json_of(
          R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"order_id\":42,\"state\":\"paid\"}"}],)"
          R"("structuredContent":{"order_id":42,"state":"paid"},"isError":false}})"));
  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/orders/42");
  EXPECT_EQ(requests[0].header("authorization"), "Agent " + std::string(MCP_TOKEN));

  EXPECT_EQ(peer.finish(), 0);
}

// A 2025-03-26 host gets that revision's shapes (no titles, no structured content) and may send
// batches: the answers of one batch come back together as one array line.
TEST(McpHandshake, A2025_03_26HostGetsItsShapesAndItsBatchesAnswered) {
  ScriptedServer server([](const RecordedRequest&) { return ScriptedAnswer::json(200, R"({"order_id":42})"); });
  McpPeer peer(server);
  const Json opened = peer.ask(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
  EXPECT_EQ(opened["result"]["protocolVersion"], "2025-03-26");
  const Json answers = peer.ask("[" + std::string(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") + "," +
                                R"({"jsonrpc":"2.0","id":"p","method":"ping"})" + "," +
                                call_line("3", "get_order", R"({"order_id":42})") + "," +
                                R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})" + "]");
  ASSERT_TRUE(answers.is_array()) << write_json(answers);
  ASSERT_EQ(answers.size(), 3u) << write_json(answers);
  std::map<std::string, Json> by_id;
  for (const Json& answer : answers) by_id[write_json(answer["id"])] = answer;
  EXPECT_EQ(by_id["\"p\""], test::json_of(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
  EXPECT_EQ(
      by_id["3"],
      test::json_of(
          R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"order_id\":42}"}],"isError":false}})"));
  ASSERT_TRUE(by_id["4"].contains("result")) << write_json(by_id["4"]);
  for (const Json& tool : by_id["4"]["result"]["tools"]) EXPECT_FALSE(tool.contains("title")) << write_json(tool);

  // A batch of a million members in a 2 MB line is refused unread with one error, and the
  // server goes on.
  std::string huge = "[1";
  for (int i = 1; i < 1'000'000; ++i) huge += ",1";
  huge += "]";
  const Json refused = peer.ask(huge);
  EXPECT_EQ(refused["error"]["code"], -32600) << write_json(refused);
  EXPECT_TRUE(refused["id"].is_null());
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("a batch may be at most"), std::string::npos);
  EXPECT_EQ(peer.ask(R"({"jsonrpc":"2.0","id":"after","method":"ping"})")["id"], "after");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(peer.finish(), 0);
}

TEST(McpFraming, EveryMalformedLineGetsItsErrorAndTheStreamGoesOn) {
  ScriptedServer server(std::vector<ScriptedAnswer>{});
  McpPeer peer(server);
  peer.send("{not json");
  peer.send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  peer.send(R"({"jsonrpc":"2.0","id":"m","method":"prompts/list"})");
  peer.send(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");
  peer.send(R"({"jsonrpc":"2.0","method":"no/such/notification"})");
  peer.send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");

  const Json parse_error = peer.next();
  EXPECT_EQ(parse_error["id"], nullptr);
  EXPECT_EQ(parse_error["error"]["code"], -32700);
  EXPECT_EQ(peer.next(),
            test::json_of(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
                          R"("message":"Invalid Request: batches are not supported; send one message per line"}})"));
  EXPECT_EQ(peer.next(),
            test::json_of(
                R"({"jsonrpc":"2.0","id":"m","error":{"code":-32601,"message":"Method not found: prompts/list"}})"));
  const Json early = peer.next();
  EXPECT_EQ(early["id"], 4);
  EXPECT_EQ(early["error"]["code"], -32600);
  EXPECT_EQ(peer.next(), test::json_of(R"({"jsonrpc":"2.0","id":5,"result":{}})"));
  EXPECT_EQ(peer.finish(), 0);
  EXPECT_TRUE(server.requests().empty());
}

// A 5 MB line is one message like any other, and bytes that are not UTF-8 are a parse error that
// costs that line alone.
TEST(McpFraming, LongLinesAndInvalidUtf8) {
  ScriptedServer server(std::vector<ScriptedAnswer>{});
  McpPeer peer(server);
  const std::string padding(5 * 1024 * 1024, 'x');
  EXPECT_EQ(peer.ask(R"({"jsonrpc":"2.0","id":"long","method":"ping","params":{"padding":")" + padding + R"("}})"),
            test::json_of(R"({"jsonrpc":"2.0","id":"long","result":{}})"));
  const Json invalid = peer.ask("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"a\":\"\xC3\x28\"}}");
  EXPECT_EQ(invalid["id"], nullptr);
  EXPECT_EQ(invalid["error"]["code"], -32700);
  EXPECT_EQ(peer.ask(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"),
            test::json_of(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
  EXPECT_EQ(peer.finish(), 0);
}

struct ErrorCase {
  std::string_view name;
  std::string_view order_id;  // the path segment the server answers for
  ScriptedAnswer answer;
  std::string_view envelope;
};

// Each failure comes back as a tool result with isError true whose text and structured content
// are the envelope the command line prints for the same answer.
TEST(McpStateless, EveryErrorKindComesBackAsAnIsErrorResult) {
  const std::vector<ErrorCase> cases = {
      {"unauthorized", "1", ScriptedAnswer::json(401, R"({"detail":"bad token"})"),
       R"({"error":"UNAUTHORIZED","message":"Agent token invalid or expired"})"},
      {"insufficient_scope", "2",
       ScriptedAnswer::json(403, R"({"detail":{"error":"insufficient_scope","required":["orders:read"]}})"),
       R"({"error":"INSUFFICIENT_SCOPE","message":"Insufficient permissions. Required scope: orders:read"})"},
      {"sandbox_limit", "3", ScriptedAnswer::json(403, R"({"detail":{"error":"sandbox_limit","limit":5000}})"),
       R"~({"error":"AGENT_SANDBOX_LIMIT","message":"Agent sandbox limit exceeded (limit: 5000)"})~"},
      {"forbidden", "4", ScriptedAnswer::json(403, R"({"detail":"not your order"})"),
       R"({"error":"FORBIDDEN","message":"Permission denied: not your order"})"},
      {"not_found", "5", ScriptedAnswer::json(404, R"({"detail":"Not Found"})"),
       R"({"error":"ORDER_NOT_FOUND","message":"Order not found"})"},
      {"validation", "6", ScriptedAnswer::json(422, R"({"detail":"order_id \"6\" is\nclosed"})"),
       R"({"error":"INVALID_ARGS","message":"Invalid arguments: order_id \"6\" is\nclosed"})"},
      {"rate_limited", "7", ScriptedAnswer::sized(429, {{"retry-after", "7"}}, ""),
       R"({"error":"RATE_LIMITED","message":"Rate limited. Retry after 7 seconds"})"},
      {"server_error", "8", ScriptedAnswer::json(503, "{}"),
       R"({"error":"SERVER_ERROR","message":"Platform error. Please retry later"})"},
      {"success_body_not_json", "9", ScriptedAnswer::sized(200, {}, "<html>"),
       R"({"error":"SERVER_ERROR","message":"Platform error. Please retry later"})"},
  };
  std::map<std::string, ScriptedAnswer> by_target;
  for (const ErrorCase& c : cases) by_target["/api/v1/orders/" + std::string(c.order_id)] = c.answer;
  ScriptedServer server([&by_target](const RecordedRequest& request) {
    const auto found = by_target.find(request.target);
    return found == by_target.end() ? ScriptedAnswer::json(500, "{}") : found->second;
  });
  McpPeer peer(server);

  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json answer = peer.ask(stateless_call_line(R"("e-)" + std::string(c.name) + R"(")", "get_order",
                                                     R"({"order_id":)" + std::string(c.order_id) + "}"));
    ASSERT_TRUE(answer.contains("result")) << write_json(answer);
    const Json& result = answer["result"];
    EXPECT_EQ(answer["id"], "e-" + std::string(c.name));
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["resultType"], "complete");
    EXPECT_EQ(result["content"], Json::array({Json::object({{"type", "text"}, {"text", std::string(c.envelope)}})}));
    EXPECT_EQ(result["structuredContent"], test::json_of(c.envelope));
  }

  // A bad argument is refused before any request, with what was expected and what came.
  const std::size_t sent = server.requests().size();
  const Json refused = peer.ask(stateless_call_line("10", "get_order", R"({"order_id":"42"})"));
  EXPECT_EQ(
      refused["result"]["structuredContent"],
      test::json_of(
          R"({"error":"INVALID_ARGS","message":"Invalid arguments: order_id: expected an integer, got the string \"42\""})"));
  EXPECT_EQ(refused["result"]["isError"], true);
  EXPECT_EQ(server.requests().size(), sent);
  EXPECT_EQ(peer.finish(), 0);
}

TEST(McpStateless, DiscoverThenCallWithoutAnyHandshake) {
  ScriptedServer server(
      [](const RecordedRequest&) { return ScriptedAnswer::json(200, R"([{"id":1,"name":"Phones"}])"); });
  McpPeer peer(server);
  const std::string server_meta =
      R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"kestrova","version":"0.1.0"}})";

  Json discovered =
      peer.ask(R"({"jsonrpc":"2.0","id":"d1","method":"server/discover","params":{)" + std::string(META) + "}}");
  EXPECT_TRUE(discovered["result"]["instructions"].is_string()) << write_json(discovered);
  discovered["result"].erase("instructions");
  EXPECT_EQ(
      discovered,
      test::json_of(
          R"({"jsonrpc":"2.0","id":"d1","result":{"resultType":"complete","supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26"],)"
          R"("capabilities":{"tools":{}},"ttlMs":3600000,"cacheScope":"public",)" +
          server_meta + "}}"));
  const Json unsupported = peer.ask(
      R"({"jsonrpc":"2.0","id":"v","method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})");
  EXPECT_EQ(unsupported["error"]["code"], -32022);
  EXPECT_EQ(
      unsupported["error"]["data"],
      test::json_of(R"({"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26"],"requested":"2099-01-01"})"));

  // A list result that is not an object travels as it is in this era.
  EXPECT_EQ(
      peer.ask(stateless_call_line("6", "list_categories", "{}")),
      test::json_of(
          R"({"jsonrpc":"2.0","id":6,"result":{"resultType":"complete","content":[{"type":"text","text":"[{\"id\":1,\"name\":\"Phones\"}]"}],)"
          R"("structuredContent":[{"id":1,"name":"Phones"}],"isError":false,)" +
          server_meta + "}}"));
  EXPECT_EQ(peer.finish(), 0);
}

// The first call's answer is held by the server until the test has seen the second call answered,
// so the order of answers on the pipe is decided, not raced.
TEST(McpConcurrency, CallsAreAnsweredByIdAsTheyFinishAndEndOfInputWaitsForThem) {
  std::promise<void> arrived;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  ScriptedServer server([&arrived, released](const RecordedRequest& request) {
    if (request.target == "/api/v1/orders/1") {
      arrived.set_value();
      if (released.wait_for(BOUND) != std::future_status::ready) return ScriptedAnswer::json(500, "{}");
      return ScriptedAnswer::json(200, R"({"order_id":1})");
    }
    return ScriptedAnswer::json(200, R"({"order_id":2})");
  });
  McpPeer peer(server);
  ASSERT_EQ(peer.ask(STDIO_INITIALIZE)["id"], "init");

  peer.send(call_line(R"("slow")", "get_order", R"({"order_id":1})"));
  ASSERT_EQ(arrived.get_future().wait_for(BOUND), std::future_status::ready);
  const Json fast = peer.ask(call_line("7", "get_order", R"({"order_id":2})"));
  EXPECT_EQ(fast["id"], 7);
  EXPECT_EQ(fast["result"]["structuredContent"], test::json_of(R"({"order_id":2})"));
  // Reading goes on while the first call waits.
  EXPECT_EQ(peer.ask(R"({"jsonrpc":"2.0","id":8,"method":"ping"})")["id"], 8);

  peer.child().close_input();
  release.set_value();
  const Json slow = peer.next();
  EXPECT_EQ(slow["id"], "slow");
  EXPECT_EQ(slow["result"]["structuredContent"], test::json_of(R"({"order_id":1})"));
  EXPECT_EQ(peer.finish(), 0);
}

using test::Arrivals;

std::string cancel_line(std::string_view id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::string(id) +
         R"(,"reason":"no longer needed"}})";
}

// Orders 1 to 99 are held by the server until the client hangs up; the others answer at once.
ScriptedAnswer held_or_quick(const RecordedRequest& request, Arrivals& arrivals) {
  const std::string prefix = "/api/v1/orders/";
  const int order = std::stoi(request.target.substr(prefix.size()));
  if (order >= 100) return ScriptedAnswer::json(200, R"({"order_id":)" + std::to_string(order) + "}");
  arrivals.arrive();
  ScriptedAnswer held = ScriptedAnswer::json(200, "{}");
  held.head_delay = test::FOREVER;
  return held;
}

// A cancelled call that runs has its transfer abandoned, a cancelled call that waits is never
// sent, and neither is ever answered; the worker goes on with the next call.
TEST(McpCancellation, RunningCallsAreAbandonedAndWaitingOnesNeverStart) {
  Arrivals arrivals;
  ScriptedServer server([&arrivals](const RecordedRequest& request) { return held_or_quick(request, arrivals); });
  McpPeer peer(server);
  ASSERT_EQ(peer.ask(STDIO_INITIALIZE)["id"], "init");
  for (int i = 1; i <= 4; ++i)
    peer.send(call_line(std::to_string(i), "get_order", R"({"order_id":)" + std::to_string(i) + "}"));
  ASSERT_TRUE(arrivals.wait_for(4, BOUND));
  peer.send(call_line(R"("waiting")", "get_order", R"({"order_id":5})"));
  peer.send(cancel_line(R"("waiting")"));
  peer.send(cancel_line("1"));
  ASSERT_TRUE(server.wait_for_hangups(1, BOUND));

  // The worker freed by the cancellation takes the next call; no answer came for 1 or "waiting".
  EXPECT_EQ(
      peer.ask(call_line("6", "get_order", R"({"order_id":106})")),
      test::json_of(R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"{\"order_id\":106}"}],)"
                    R"("structuredContent":{"order_id":106},"isError":false}})"));
  // A cancellation of something finished or unknown is ignored.
  peer.send(cancel_line("6"));
  peer.send(cancel_line(R"("never-sent")"));
  for (const std::string_view id : {"2", "3", "4"}) peer.send(cancel_line(id));
  ASSERT_TRUE(server.wait_for_hangups(4, BOUND));
  EXPECT_EQ(peer.ask(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
            test::json_of(R"({"jsonrpc":"2.0","id":"p","result":{}})"));

  std::vector<std::string> targets;
  for (const RecordedRequest& request : server.requests()) targets.push_back(request.target);
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/v1/orders/1", "/api/v1/orders/106", "/api/v1/orders/2",
                                               "/api/v1/orders/3", "/api/v1/orders/4"}));
  EXPECT_EQ(peer.finish(), 0);
}

// With every worker held and the queue full, the reader still reads: a further call is refused
// as busy at once, and a ping is answered at once.
TEST(McpBackpressure, AFullQueueRefusesCallsAtOnceAndPingsAreStillAnswered) {
  Arrivals arrivals;
  ScriptedServer server([&arrivals](const RecordedRequest& request) { return held_or_quick(request, arrivals); });
  McpPeer peer(server);
  ASSERT_EQ(peer.ask(STDIO_INITIALIZE)["id"], "init");
  constexpr int RUNNING = 4;          // the workers
  constexpr int HELD = RUNNING + 64;  // then the queue
  const auto hold = [&peer](int i) {
    peer.send(call_line(std::to_string(i), "get_order", R"({"order_id":)" + std::to_string(i) + "}"));
  };
  for (int i = 1; i <= RUNNING; ++i) hold(i);
  ASSERT_TRUE(arrivals.wait_for(RUNNING, BOUND));
  for (int i = RUNNING + 1; i <= HELD; ++i) hold(i);

  const Json busy = peer.ask(call_line(R"("one-too-many")", "get_order", R"({"order_id":100})"));
  EXPECT_EQ(busy["id"], "one-too-many");
  EXPECT_EQ(busy["error"]["code"], -32000) << write_json(busy);
  EXPECT_TRUE(busy["error"]["message"].get<std::string>().starts_with("Server busy")) << write_json(busy);
  EXPECT_EQ(peer.ask(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
            test::json_of(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
  // An id still in use is refused rather than confused with the call that holds it.
  const Json reused = peer.ask(call_line("1", "get_order", R"({"order_id":101})"));
  EXPECT_EQ(reused["error"]["code"], -32600) << write_json(reused);

  for (int i = HELD; i >= 1; --i) peer.send(cancel_line(std::to_string(i)));
  ASSERT_TRUE(server.wait_for_hangups(4, BOUND));
  EXPECT_EQ(peer.ask(R"({"jsonrpc":"2.0","id":"q","method":"ping"})")["id"], "q");
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(peer.finish(), 0);
}

struct FaultCase {
  std::string_view tool;
  std::string_view kind;  // the kind of fault the row shows
  std::string_view arguments;
  std::string_view message;
};

// Every tool, every kind of fault its parameters allow: each call is refused before any request
// with one message that says, for every faulty argument, what was expected and what came.
TEST(McpArguments, EveryToolRefusesEveryKindOfFaultWithExactWordsAndSendsNothing) {
  const std::vector<FaultCase> cases = {
      {"ping", "unknown", R"({"verbose":true})", "unexpected argument 'verbose'; this tool takes no arguments"},
      {"ping", "repeated", R"({"x":1,"x":2})", "argument 'x' given more than once"},
      {"search_items", "wrong type", R"({"q":5})", "q: expected a string, got the number 5"},
      {"search_items", "out of bounds", R"({"limit":500})",
       "limit: expected an integer at most 100, got the number 500"},
      {"search_items", "not allowed", R"({"sort":"cheapest"})",
       R"(sort: expected one of "newest", "price_asc" or "price_desc", got the string "cheapest")"},
      {"search_items", "unknown", R"({"query":"phone"})", "unexpected argument 'query'; did you mean 'q'?"},
      {"search_items", "repeated", R"({"limit":5,"limit":50})", "argument 'limit' given more than once"},
      {"search_items", "several", R"({"min_price":"1","limit":0.5,"query":"x"})",
       "limit: expected an integer, got the number 0.5; "
       R"(min_price: expected a number, got the string "1"; )"
       "unexpected argument 'query'; did you mean 'q'?"},
      {"get_item", "wrong type", R"({"item_id":"15"})", R"(item_id: expected an integer, got the string "15")"},
      {"get_item", "wrong type", R"({"item_id":15.5})", "item_id: expected an integer, got the number 15.5"},
      {"get_item", "wrong type", R"({"item_id":{}})", "item_id: expected an integer, got an object"},
      {"get_item", "missing", "{}", "missing required argument 'item_id' (an integer)"},
      {"get_item", "unknown", R"({"itemId":15})",
       "unexpected argument 'itemId'; did you mean 'item_id'?; missing required argument 'item_id' (an integer)"},
      {"list_categories", "unknown", R"({"parent":1})", "unexpected argument 'parent'; this tool takes no arguments"},
      {"get_order", "wrong type", R"({"order_id":true})", "order_id: expected an integer, got true"},
      {"get_order", "out of bounds", R"({"order_id":9223372036854775808})",
       "order_id: expected an integer at most 9223372036854775807, got the number 9223372036854775808"},
      {"get_wallet", "unknown", R"({"currency":"CNY"})",
       "unexpected argument 'currency'; this tool takes no arguments"},
      {"list_conversations", "unknown", R"({"limit":5})", "unexpected argument 'limit'; this tool takes no arguments"},
      {"get_messages", "out of bounds", R"({"conversation_id":1,"limit":201})",
       "limit: expected an integer at most 200, got the number 201"},
      {"get_messages", "several", R"({"limit":5,"before":5})",
       "before: expected a string, got the number 5; missing required argument 'conversation_id' (an integer)"},
      {"upload_image", "wrong type", R"({"paths":"a.png"})",
       R"(paths: expected an array of strings, got the string "a.png")"},
      {"upload_image", "wrong type", R"({"paths":["a.png",3]})", "paths[1]: expected a string, got the number 3"},
      {"upload_image", "missing", "{}", "missing required argument 'paths' (an array of strings)"},
      {"publish_item", "missing", R"({"title":"Lamp"})",
       "missing required argument 'category_id' (an integer); missing required argument 'description' (a string); "
       "missing required argument 'price' (a number)"},
      {"publish_item", "not allowed", R"({"title":"t","description":"d","price":1,"category_id":1,"condition":"mint"})",
       R"(condition: expected one of "new", "almost_new" or "used", got the string "mint")"},
      {"publish_item", "wrong type",
       R"({"title":"t","description":"d","price":1,"category_id":1,"structured_attributes":[]})",
       "structured_attributes: expected an object, got an array"},
      {"update_item", "wrong type", R"({"item_id":1,"price":"12"})",
       R"(price: expected a number, got the string "12")"},
      {"update_item", "unknown", R"({"item_id":1,"nickname":"x"})",
       "unexpected argument 'nickname'; the arguments are condition, description, image_ids, item_id, price, "
       "structured_attributes and title"},
      {"delist_item", "missing", "{}", "missing required argument 'item_id' (an integer)"},
      {"contact_seller", "several", R"({"item_id":"1"})",
       R"(item_id: expected an integer, got the string "1"; missing required argument 'message' (a string))"},
      {"send_message", "wrong type", R"({"conversation_id":1,"content":{}})",
       "content: expected a string, got an object"},
      {"place_order", "wrong type", R"({"item_id":4,"quantity":"3"})",
       R"(quantity: expected an integer, got the string "3")"},
      {"place_order", "out of bounds", R"({"item_id":4,"quantity":0})",
       "quantity: expected an integer at least 1, got the number 0"},
      {"place_order", "unknown", R"({"item_id":4,"coupon":"SAVE"})",
       "unexpected argument 'coupon'; the arguments are item_id and quantity"},
      {"place_order", "repeated", R"({"item_id":4,"quantity":1,"quantity":500})",
       "argument 'quantity' given more than once"},
      {"pay_order", "wrong type", R"({"order_id":"3"})", R"(order_id: expected an integer, got the string "3")"},
      {"pay_order", "unknown", R"({"order_id":3,"payment_method":"card"})",
       "unexpected argument 'payment_method'; the only argument is order_id"},
      {"wallet_withdraw", "out of bounds", R"({"amount":0})",
       "amount: expected a number at least 0.01, got the number 0"},
      {"wallet_withdraw", "wrong type", R"({"amount":"10"})", R"(amount: expected a number, got the string "10")"},
      {"wallet_withdraw", "missing", "{}", "missing required argument 'amount' (a number)"},
      {"reveal_credential", "missing", "{}", "missing required argument 'order_id' (an integer)"},
      {"confirm_order", "wrong type", R"({"order_id":[1]})", "order_id: expected an integer, got an array"},
      {"deliver_credential", "wrong type", R"({"order_id":1,"credential":"key"})",
       R"(credential: expected an object, got the string "key")"},
      {"deliver_credential", "repeated", R"({"order_id":1,"credential":{"api_key":"a","api_key":"b"}})",
       "'credential.api_key' given more than once"},
  };
  ScriptedServer server([](const RecordedRequest&) { return ScriptedAnswer::json(200, R"({"ok":true})"); });
  McpPeer peer(server);
  ASSERT_EQ(peer.ask(STDIO_INITIALIZE)["id"], "init");
  std::set<std::string_view> tools;
  int id = 0;
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.kind) + " " + std::string(c.arguments));
    tools.insert(c.tool);
    const Json answer = peer.ask(call_line(std::to_string(++id), c.tool, c.arguments));
    const std::string envelope =
        write_json(Json{{"error", "INVALID_ARGS"}, {"message", "Invalid arguments: " + std::string(c.message)}});
    EXPECT_EQ(answer["result"]["isError"], true) << write_json(answer);
    EXPECT_EQ(answer["result"]["content"][0]["text"], envelope);
    EXPECT_EQ(write_json(answer["result"]["structuredContent"]), envelope);
  }
  EXPECT_EQ(tools.size(), tool_registry().size());
  EXPECT_TRUE(server.requests().empty());

  // What the parameters allow is sent as the handler reads it: 32.0 is the integer 32.
  const Json placed = peer.ask(call_line(R"("ok")", "place_order", R"({"item_id":32.0,"quantity":2e0})"));
  EXPECT_EQ(placed["result"]["isError"], false) << write_json(placed);
  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(test::json_of(requests[0].body), test::json_of(R"({"item_id":32,"quantity":2})"));

  // A number too large to read costs the call, not its id; a tool name no tool has gets the
  // closest ones.
  EXPECT_EQ(peer.ask(call_line(R"("big")", "wallet_withdraw", R"({"amount":1e400})")),
            test::json_of(R"({"jsonrpc":"2.0","id":"big","error":{"code":-32602,)"
                          R"("message":"Invalid params: number out of range at line 1 column 108"}})"));
  EXPECT_EQ(
      peer.ask(call_line("7", "buy_item", "{}")),
      test::json_of(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,)"
                    R"("message":"Unknown tool: buy_item; did you mean publish_item, update_item or get_item?"}})"));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(peer.finish(), 0);
}

TEST(McpReadOnly, OffersOnlyReadingToolsAndTheOptionTokenWins) {
  ScriptedServer server([](const RecordedRequest&) { return ScriptedAnswer::json(200, R"({"balance":"12.50"})"); });
  McpPeer peer(server, {"--read-only", "--token", "option-token"});
  const Json list = peer.ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + std::string(META) + "}}");
  std::vector<std::string> names;
  for (const Json& tool : list["result"]["tools"]) names.push_back(tool["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"ping", "search_items", "get_item", "list_categories", "get_order",
                                             "get_wallet", "list_conversations", "get_messages"}));

  EXPECT_EQ(
      peer.ask(stateless_call_line("2", "wallet_withdraw", R"({"amount":10})")),
      test::json_of(
          R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,)"
          R"~("message":"Unknown tool: wallet_withdraw (this server is read-only: it offers only the tools that read)"}})~"));
  EXPECT_TRUE(server.requests().empty());

  EXPECT_EQ(peer.ask(stateless_call_line("3", "get_wallet", "{}"))["result"]["structuredContent"],
            test::json_of(R"({"balance":"12.50"})"));
  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/wallet");
  EXPECT_EQ(requests[0].header("authorization"), "Agent option-token");
  EXPECT_EQ(peer.finish(), 0);
}

// kestrova-sandbox for one test: its ready line names the base URL and the demo agents' tokens.
struct SameLineCase {
  std::string_view name;
  std::vector<std::string> command;  // the command line's subcommand and options
  std::string_view tool;
  std::string_view arguments;
  bool fails;
};

// The same call through both front ends prints the same line: the result on the command line's
// standard output, or its error envelope on standard error, is the text of the MCP answer.
TEST(McpSandbox, EachCallGivesTheLineTheCommandLinePrints) {
  test::SandboxProcess sandbox({"--rate-limit", "0"});
  ASSERT_TRUE(sandbox.ready()) << "the sandbox printed no ready line; stderr: " << sandbox.startup_error();
  const std::string base_url = sandbox.base_url();
  const std::string buyer = sandbox.token("buyer");
  ASSERT_FALSE(base_url.empty());
  ASSERT_FALSE(buyer.empty());
  const std::vector<SameLineCase> cases = {
      {"ping", {"ping"}, "ping", "{}", false},
      {"wallet", {"get-wallet"}, "get_wallet", "{}", false},
      {"search", {"search-items", "--q", "phone", "--limit", "2"}, "search_items", R"({"q":"phone","limit":2})", false},
      {"categories", {"list-categories"}, "list_categories", "{}", false},
      {"item", {"get-item", "--item-id", "1"}, "get_item", R"({"item_id":1})", false},
      {"missing_order", {"get-order", "--order-id", "999999"}, "get_order", R"({"order_id":999999})", true},
      {"scope_the_buyer_lacks",
       {"publish-item", "--title", "Lamp", "--description", "Brass", "--price", "12.5", "--category-id", "1"},
       "publish_item",
       R"({"title":"Lamp","description":"Brass","price":12.5,"category_id":1})",
       true},
  };
  McpPeer peer(buyer, base_url);
  ASSERT_EQ(peer.ask(STDIO_INITIALIZE)["id"], "init");
  int id = 0;
  for (const SameLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ProcessResult cli = test::run_process(KESTROVA_BINARY, c.command, agent_env(buyer, base_url));
    const Json answer = peer.ask(call_line(std::to_string(++id), c.tool, c.arguments));
    ASSERT_TRUE(answer.contains("result")) << write_json(answer);
    const Json& result = answer["result"];
    EXPECT_EQ(result["isError"], c.fails);
    EXPECT_EQ(cli.status == 0, !c.fails) << cli.err;
    const std::string text = result["content"][0].value("text", std::string());
    EXPECT_EQ((c.fails ? cli.err : cli.out), text + "\n");
  }
  EXPECT_EQ(peer.finish(), 0);
}

// The official client libraries drive kestrova-mcp as hosts do: the current SDK (2025-11-25), the
// 1.17 SDK still common in hosts (2025-06-18) and the 2.x client on the stateless revision, each
// listing, calling, meeting errors, cancelling and timing out. The script says what failed.
TEST(McpRealClients, OfficialClientLibrariesOverStandardIo) {
  test::SandboxProcess sandbox({"--rate-limit", "0"});
  ASSERT_TRUE(sandbox.ready()) << "the sandbox printed no ready line; stderr: " << sandbox.startup_error();
  ASSERT_FALSE(sandbox.base_url().empty());
  ScriptedServer held([](const RecordedRequest&) {
    ScriptedAnswer never = ScriptedAnswer::json(200, "{}");
    never.head_delay = test::FOREVER;
    return never;
  });
  const test::ProcessResult run = test::run_process(KESTROVA_NODE, {KESTROVA_MCP_CLIENTS},
                                                    ChildEnv{{{"KESTROVA_MCP", KESTROVA_MCP_BINARY},
                                                              {"SANDBOX_URL", sandbox.base_url()},
                                                              {"SANDBOX_TOKEN", sandbox.token("buyer")},
                                                              {"HELD_URL", held.url() + "/api"}},
                                                             {}});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok client 2.x (2026-07-28): cancellation and timeout"), std::string::npos) << run.out;
}

// A payment whose answer is cut mid-body was made: the result says the outcome is unknown and
// that get_order shows the truth, which it does. An order whose answer comes too late is unknown
// too; no reading tool lists orders, and the result says so. A connection refused before anything
// was sent is safe to repeat.
TEST(McpOutcomes, AnAnswerCutOrLateIsAnUnknownOutcomeAndARefusedConnectionIsSafeToRepeat) {
  test::SandboxProcess sandbox({"--rate-limit", "0"});
  ASSERT_TRUE(sandbox.ready()) << "the sandbox printed no ready line; stderr: " << sandbox.startup_error();
  McpPeer peer(sandbox.token("buyer"), sandbox.base_url());
  ASSERT_EQ(peer.ask(STDIO_INITIALIZE)["id"], "init");
  const Json placed = peer.ask(call_line("1", "place_order", R"({"item_id":5})"));
  ASSERT_EQ(placed["result"]["isError"], false) << write_json(placed);
  const std::int64_t order = placed["result"]["structuredContent"]["id"].get<std::int64_t>();
  const std::string pay_path = "/api/v1/orders/" + std::to_string(order) + "/pay";
  ASSERT_TRUE(
      sandbox.admin("POST", "/__sandbox/faults", Json{{"method", "POST"}, {"path", pay_path}, {"close_mid_body", true}})
          .contains("id"));

  const Json paid = peer.ask(call_line("2", "pay_order", R"({"order_id":)" + std::to_string(order) + "}"));
  const Json expected = test::json_of(
      R"({"advice":"The marketplace may have carried out this call although no complete answer came back. Do not )"
      R"(repeat it before get_order shows whether it took effect.","check_with":"get_order",)"
      R"("error":"SERVER_ERROR","message":"The payment may have gone through: check get_order(order_id=)" +
      std::to_string(order) + R"() before repeating it","outcome":"unknown"})");
  EXPECT_EQ(paid["result"]["isError"], true);
  EXPECT_EQ(paid["result"]["structuredContent"], expected);
  EXPECT_EQ(paid["result"]["content"][0]["text"], write_json(expected));
  const Json truth = peer.ask(call_line("3", "get_order", R"({"order_id":)" + std::to_string(order) + "}"));
  EXPECT_EQ(truth["result"]["structuredContent"]["status"], "paid") << write_json(truth);

  // The sandbox holds the order past the client's 10-second limit before it makes it.
  ASSERT_TRUE(
      sandbox
          .admin("POST", "/__sandbox/faults", Json{{"method", "POST"}, {"path", "/api/v1/orders"}, {"delay_ms", 10500}})
          .contains("id"));
  const Json late = peer.ask(call_line("4", "place_order", R"({"item_id":5})"));
  EXPECT_EQ(late["result"]["structuredContent"],
            test::json_of(
                R"({"advice":"The marketplace may have carried out this call although no complete answer came )"
                R"(back, and no reading tool shows whether it did. Repeating it may do it twice.","check_with":null,)"
                R"("error":"SERVER_ERROR","message":"The order may have gone through, and no reading tool shows )"
                R"(whether it did: repeating it may do it twice","outcome":"unknown"})"));
  EXPECT_EQ(peer.finish(), 0);

  // Nothing listens on port 9 of the loopback: the connection is refused before a byte is sent.
  McpPeer refused(sandbox.token("buyer"), "http://127.0.0.1:9/api");
  ASSERT_EQ(refused.ask(STDIO_INITIALIZE)["id"], "init");
  EXPECT_EQ(
      refused.ask(call_line("5", "pay_order", R"({"order_id":1})"))["result"]["structuredContent"],
      test::json_of(R"({"advice":"Nothing reached the marketplace: repeating this call is safe.",)"
                    R"("error":"SERVER_ERROR","message":"The payment was not sent: nothing reached the marketplace, )"
                    R"(so retrying is safe","outcome":"not_sent"})"));
  // A read is only ever repeated: it gets the envelope alone.
  EXPECT_EQ(refused.ask(call_line("6", "get_order", R"({"order_id":1})"))["result"]["structuredContent"],
            test::json_of(R"({"error":"SERVER_ERROR","message":"Platform error. Please retry later"})"));
  EXPECT_EQ(refused.finish(), 0);
}

// SIGTERM ends the stdio server as the end of its input does: calls already running are answered
// (here once the marketplace answers them, after the signal), then it exits with 0.
TEST(McpSignals, SigtermAnswersTheRunningCallsThenExits) {
  Arrivals arrivals;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  ScriptedServer server([&arrivals, released](const RecordedRequest& request) {
    arrivals.arrive();
    if (released.wait_for(BOUND) != std::future_status::ready) return ScriptedAnswer::json(500, "{}");
    return ScriptedAnswer::json(200, R"({"target":")" + request.target + R"("})");
  });
  McpPeer peer(server);
  ASSERT_EQ(peer.ask(STDIO_INITIALIZE)["id"], "init");
  for (int i = 1; i <= 4; ++i)
    peer.send(call_line(std::to_string(i), "get_order", R"({"order_id":)" + std::to_string(i) + "}"));
  ASSERT_TRUE(arrivals.wait_for(4, BOUND));
  peer.child().signal(SIGTERM);
  release.set_value();
  std::set<int> answered;
  for (int i = 1; i <= 4; ++i) {
    const Json answer = peer.next();
    EXPECT_EQ(answer["result"]["structuredContent"]["target"],
              "/api/v1/orders/" + std::to_string(answer["id"].get<int>()))
        << write_json(answer);
    answered.insert(answer["id"].get<int>());
  }
  EXPECT_EQ(answered, (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(peer.child().wait(BOUND), 0);
  EXPECT_EQ(peer.child().rest_of_output(), "");
}

// A host that never stops writing (`yes ping |`) does not keep the server reading: SIGTERM and
// SIGINT end it all the same.
TEST(McpSignals, AStopSignalEndsTheServerWhileTheHostKeepsWriting) {
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    // The shell becomes the server, its input a pipe that `yes` fills without end.
    test::Child server("/bin/sh",
                       {"-c",
                        R"(d=$(mktemp -d) && mkfifo "$d/p" && { yes "$1" > "$d/p" & } && )"
                        R"(exec 0<"$d/p" && rm -r "$d" && exec "$0")",
                        KESTROVA_MCP_BINARY, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
                       agent_env(MCP_TOKEN, "http://127.0.0.1:9/api"));
    const auto answered = server.read_line(BOUND);
    ASSERT_EQ(answered, R"({"id":1,"jsonrpc":"2.0","result":{}})") << server.error_output();
    server.signal(signo);
    EXPECT_EQ(server.wait(BOUND), 0) << server.error_output();
  }
}

// Started with standard input not open at all, the server sees the end of its input at once.
TEST(McpEndOfInput, AStandardInputThatIsNotOpenIsTheEndOfInput) {
  const test::ProcessResult run = test::run_process("/bin/sh", {"-c", R"(exec "$0" <&-)", KESTROVA_MCP_BINARY},
                                                    agent_env(MCP_TOKEN, "http://127.0.0.1:9/api"), {}, BOUND);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
}

// A request under the id of a call still in progress is refused with -32600 naming the id,
// whatever it asks: one id, one answer. Once the call is answered the id is free again.
TEST(McpConcurrency, ARequestUnderTheIdOfACallInProgressIsRefused) {
  Arrivals arrivals;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  ScriptedServer server([&arrivals, released](const RecordedRequest&) {
    arrivals.arrive();
    if (released.wait_for(BOUND) != std::future_status::ready) return ScriptedAnswer::json(500, "{}");
    return ScriptedAnswer::json(200, R"({"order_id":1})");
  });
  McpPeer peer(server);
  ASSERT_EQ(peer.ask(STDIO_INITIALIZE)["id"], "init");
  peer.send(call_line("1", "get_order", R"({"order_id":1})"));
  ASSERT_TRUE(arrivals.wait_for(1, BOUND));
  const Json refusal = test::json_of(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: id 1 belongs to a call still in progress"}})");
  EXPECT_EQ(peer.ask(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), refusal);
  EXPECT_EQ(peer.ask(call_line("1", "get_order", R"({"order_id":2})")), refusal);
  EXPECT_EQ(peer.ask(call_line("1", "get_order", R"({"order_id":"two"})")), refusal);
  release.set_value();
  EXPECT_EQ(peer.next()["result"]["structuredContent"], test::json_of(R"({"order_id":1})"));
  EXPECT_EQ(peer.ask(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
            test::json_of(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(peer.finish(), 0);
}

// A call written just before the end of input, with every worker idle, always runs: the race of
// the end of input against a worker's thread waking is run again and again.
TEST(McpEndOfInput, ACallWrittenJustBeforeTheEndWithAWorkerFreeAlwaysRuns) {
  ScriptedServer server([](const RecordedRequest&) { return ScriptedAnswer::json(200, R"({"balance":"1.00"})"); });
  const std::string list = R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string input = std::string(STDIO_INITIALIZE) + "\n" + (round % 2 == 0 ? list + "\n" : "") +
                              call_line("9", "get_wallet", "{}") + "\n";
    const test::ProcessResult run =
        test::run_process(KESTROVA_MCP_BINARY, {}, agent_env(MCP_TOKEN, server.url() + "/api"), input);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::size_t last = run.out.rfind('\n', run.out.size() - 2);
    const Json answer = test::json_of(run.out.substr(last == std::string::npos ? 0 : last + 1));
    ASSERT_EQ(answer["id"], 9) << run.out;
    ASSERT_EQ(answer["result"]["structuredContent"], test::json_of(R"({"balance":"1.00"})")) << write_json(answer);
  }
  EXPECT_EQ(server.requests().size(), 20u);
}

TEST(McpCommandLine, HelpOnStandardOutputAndUsageErrorsWithStatus64) {
  const test::ProcessResult help = test::run_process(KESTROVA_MCP_BINARY, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: kestrova-mcp [OPTIONS]"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  const test::ProcessResult usage = test::run_process(KESTROVA_MCP_BINARY, {"--port", "8080"});
  EXPECT_EQ(usage.status, 64);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err,
            "error: unexpected argument '--port' found\n\nUsage: kestrova-mcp [OPTIONS]\n\nFor more information, try "
            "'--help'.\n");
}

// The shared parser's tips and its hiding of credentials, through the real program.
TEST(McpCommandLine, TipsForMisspeltOptionsAndNoSecretInAnyReport) {
  const test::ProcessResult misspelt = test::run_process(KESTROVA_MCP_BINARY, {"--listen", "0", "--secert=x"});
  EXPECT_EQ(misspelt.status, 64);
  EXPECT_EQ(misspelt.err,
            "error: unexpected argument '--secert' found\n\n  tip: a similar argument exists: '--secret'\n\n"
            "Usage: kestrova-mcp [OPTIONS]\n\nFor more information, try '--help'.\n");

  const std::vector<std::vector<std::string>> leaking = {{"--token", "-s3cret-token"},
                                                         {"--tokens3cret-token"},
                                                         {"--listen", "0", "--secret=", "s3cret-token"},
                                                         {"--listen", "0", "--secret", "-s3cret-token"},
                                                         {"--listen", "0", "--secret=s3cret token"}};
  for (const auto& args : leaking) {
    SCOPED_TRACE(args.back());
    const test::ProcessResult refused = test::run_process(KESTROVA_MCP_BINARY, args);
    EXPECT_EQ(refused.status, 64);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("error: ")) << refused.err;
    EXPECT_EQ(refused.err.find("s3cret"), std::string::npos) << refused.err;
  }

  const test::ProcessResult version = test::run_process(KESTROVA_MCP_BINARY, {"-V", "--bogus"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("kestrova-mcp ")) << version.out;
}

// --version names the libcurl built in: the static one or Debian's shared library, as the program
// really loads it (the configure step falls back to the shared one where the source cannot be
// fetched, so both kinds of build run this test).
TEST(McpCommandLine, VersionNamesTheLibcurlTheProgramLoads) {
  const test::ProcessResult version = test::run_process(KESTROVA_MCP_BINARY, {"--version"});
  ASSERT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.err, "");
  ASSERT_TRUE(version.out.starts_with("kestrova-mcp 0.1.0 (libcurl ")) << version.out;
  ASSERT_TRUE(version.out.ends_with(")\n")) << version.out;
  const bool shared = version.out.find(", Debian's shared library of libcurl4-openssl-dev ") != std::string::npos;
  const bool built_in = version.out.find(", static, from Debian's curl source ") != std::string::npos;
  ASSERT_NE(shared, built_in) << version.out;

  // The dynamic loader lists the libraries it would load and runs nothing.
  const ChildEnv trace{{{"LD_TRACE_LOADED_OBJECTS", "1"}}, {}};
  const test::ProcessResult loaded = test::run_process(KESTROVA_MCP_BINARY, {}, trace);
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  ASSERT_NE(loaded.out.find("libc.so"), std::string::npos) << loaded.out;
  EXPECT_EQ(loaded.out.find("libcurl.so") != std::string::npos, shared) << version.out << loaded.out;
}

}  // namespace
}  // namespace kestrova
