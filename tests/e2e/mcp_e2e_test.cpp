// kestrova-mcp as a host drives it: lines through pipes, real calls to a marketplace on 127.0.0.1.
#include <kestrova/json.hpp>
#include <kestrova/tool_def.hpp>

#include "arrivals.hpp"
#include "process.hpp"
#include "sandbox_launcher.hpp"
#include "scripted_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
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

constexpr std::string_view TOKEN = "mcp-e2e-secret-token";
constexpr std::string_view INITIALIZE =
    R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";
constexpr std::string_view META =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
// Bounds a test's own waits, so a fault fails the test instead of hanging it.
constexpr std::chrono::seconds BOUND{20};

Json parse(std::string_view text) {
  auto value = read_json(text);
  if (!value) ADD_FAILURE() << "not JSON: " << text;
  return value ? *value : Json();
}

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
      : McpPeer(TOKEN, server.url() + "/api", std::move(options)) {}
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
    return parse(*line);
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

  EXPECT_EQ(
      peer.ask(INITIALIZE),
      parse(R"({"jsonrpc":"2.0","id":"init","result":{"protocolVersion":"2025-11-25",)"
            R"("capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"kestrova","version":"0.1.0"}}})"));
  // Neither the notification nor the blank line is answered: the next line is the ping's answer.
  peer.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  peer.send("");
  EXPECT_EQ(peer.ask(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
            parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));

  const Json list = peer.ask(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_TRUE(list.contains("result")) << write_json(list);
  const Json& tools = list["result"]["tools"];
  // The list is the command line's catalog, tool for tool, with the registry's schemas verbatim.
  const test::ProcessResult catalog_run = test::run_process(KESTROVA_BINARY, {"catalog"});
  ASSERT_EQ(catalog_run.status, 0) << catalog_run.err;
  const Json catalog = parse(catalog_run.out);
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
      parse(
          R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"order_id\":42,\"state\":\"paid\"}"}],)"
          R"("structuredContent":{"order_id":42,"state":"paid"},"isError":false}})"));
  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/orders/42");
  EXPECT_EQ(requests[0].header("authorization"), "Agent " + std::string(TOKEN));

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
  EXPECT_EQ(by_id["\"p\""], parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
  EXPECT_EQ(
      by_id["3"],
      parse(
          R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\"order_id\":42}"}],"isError":false}})"));
  ASSERT_TRUE(by_id["4"].contains("result")) << write_json(by_id["4"]);
  for (const Json& tool : by_id["4"]["result"]["tools"]) EXPECT_FALSE(tool.contains("title")) << write_json(tool);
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
            parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
                  R"("message":"Invalid Request: batches are not supported; send one message per line"}})"));
  EXPECT_EQ(peer.next(),
            parse(R"({"jsonrpc":"2.0","id":"m","error":{"code":-32601,"message":"Method not found: prompts/list"}})"));
  const Json early = peer.next();
  EXPECT_EQ(early["id"], 4);
  EXPECT_EQ(early["error"]["code"], -32600);
  EXPECT_EQ(peer.next(), parse(R"({"jsonrpc":"2.0","id":5,"result":{}})"));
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
            parse(R"({"jsonrpc":"2.0","id":"long","result":{}})"));
  const Json invalid = peer.ask("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"a\":\"\xC3\x28\"}}");
  EXPECT_EQ(invalid["id"], nullptr);
  EXPECT_EQ(invalid["error"]["code"], -32700);
  EXPECT_EQ(peer.ask(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), parse(R"({"jsonrpc":"2.0","id":2,"result":{}})"));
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
    EXPECT_EQ(result["structuredContent"], parse(c.envelope));
  }

  // A bad argument is refused before any request; the agent sees the command line's wording.
  const std::size_t sent = server.requests().size();
  const Json refused = peer.ask(stateless_call_line("10", "get_order", R"({"order_id":"42"})"));
  EXPECT_EQ(refused["result"]["structuredContent"],
            parse(R"({"error":"INVALID_ARGS","message":"Invalid arguments: missing or invalid order_id"})"));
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

  EXPECT_EQ(
      peer.ask(R"({"jsonrpc":"2.0","id":"d1","method":"server/discover","params":{)" + std::string(META) + "}}"),
      parse(
          R"({"jsonrpc":"2.0","id":"d1","result":{"resultType":"complete","supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26"],)"
          R"("capabilities":{"tools":{}},"ttlMs":3600000,"cacheScope":"public",)" +
          server_meta + "}}"));
  const Json unsupported = peer.ask(
      R"({"jsonrpc":"2.0","id":"v","method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})");
  EXPECT_EQ(unsupported["error"]["code"], -32022);
  EXPECT_EQ(unsupported["error"]["data"],
            parse(R"({"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26"],"requested":"2099-01-01"})"));

  // A list result that is not an object travels as it is in this era.
  EXPECT_EQ(
      peer.ask(stateless_call_line("6", "list_categories", "{}")),
      parse(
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
  ASSERT_EQ(peer.ask(INITIALIZE)["id"], "init");

  peer.send(call_line(R"("slow")", "get_order", R"({"order_id":1})"));
  ASSERT_EQ(arrived.get_future().wait_for(BOUND), std::future_status::ready);
  const Json fast = peer.ask(call_line("7", "get_order", R"({"order_id":2})"));
  EXPECT_EQ(fast["id"], 7);
  EXPECT_EQ(fast["result"]["structuredContent"], parse(R"({"order_id":2})"));
  // Reading goes on while the first call waits.
  EXPECT_EQ(peer.ask(R"({"jsonrpc":"2.0","id":8,"method":"ping"})")["id"], 8);

  peer.child().close_input();
  release.set_value();
  const Json slow = peer.next();
  EXPECT_EQ(slow["id"], "slow");
  EXPECT_EQ(slow["result"]["structuredContent"], parse(R"({"order_id":1})"));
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
  ASSERT_EQ(peer.ask(INITIALIZE)["id"], "init");
  for (int i = 1; i <= 4; ++i)
    peer.send(call_line(std::to_string(i), "get_order", R"({"order_id":)" + std::to_string(i) + "}"));
  ASSERT_TRUE(arrivals.wait_for(4, BOUND));
  peer.send(call_line(R"("waiting")", "get_order", R"({"order_id":5})"));
  peer.send(cancel_line(R"("waiting")"));
  peer.send(cancel_line("1"));
  ASSERT_TRUE(server.wait_for_hangups(1, BOUND));

  // The worker freed by the cancellation takes the next call; no answer came for 1 or "waiting".
  EXPECT_EQ(peer.ask(call_line("6", "get_order", R"({"order_id":106})")),
            parse(R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"{\"order_id\":106}"}],)"
                  R"("structuredContent":{"order_id":106},"isError":false}})"));
  // A cancellation of something finished or unknown is ignored.
  peer.send(cancel_line("6"));
  peer.send(cancel_line(R"("never-sent")"));
  for (const std::string_view id : {"2", "3", "4"}) peer.send(cancel_line(id));
  ASSERT_TRUE(server.wait_for_hangups(4, BOUND));
  EXPECT_EQ(peer.ask(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
            parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));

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
  ASSERT_EQ(peer.ask(INITIALIZE)["id"], "init");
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
            parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
  // An id still in use is refused rather than confused with the call that holds it.
  const Json reused = peer.ask(call_line("1", "get_order", R"({"order_id":101})"));
  EXPECT_EQ(reused["error"]["code"], -32600) << write_json(reused);

  for (int i = HELD; i >= 1; --i) peer.send(cancel_line(std::to_string(i)));
  ASSERT_TRUE(server.wait_for_hangups(4, BOUND));
  EXPECT_EQ(peer.ask(R"({"jsonrpc":"2.0","id":"q","method":"ping"})")["id"], "q");
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(peer.finish(), 0);
}

struct RefusedArguments {
  std::string_view name;
  std::string_view tool;
  std::string_view arguments;
  std::string_view argument;
};

// What the input schema refuses is a tool error naming the argument, and nothing is sent; what
// it allows is sent as the handler reads it.
TEST(McpArguments, TheSchemaDecidesBeforeAnyRequest) {
  ScriptedServer server([](const RecordedRequest&) { return ScriptedAnswer::json(200, R"({"order_id":9})"); });
  McpPeer peer(server);
  ASSERT_EQ(peer.ask(INITIALIZE)["id"], "init");
  const std::vector<RefusedArguments> cases = {
      {"quantity_as_text", "place_order", R"({"item_id":27,"quantity":"3"})", "quantity"},
      {"fractional_quantity", "place_order", R"({"item_id":27,"quantity":2.5})", "quantity"},
      {"limit_as_text", "search_items", R"({"limit":"10"})", "limit"},
  };
  for (const RefusedArguments& c : cases) {
    SCOPED_TRACE(c.name);
    const Json answer = peer.ask(call_line("1", c.tool, c.arguments));
    EXPECT_EQ(answer["result"]["isError"], true) << write_json(answer);
    EXPECT_EQ(answer["result"]["structuredContent"],
              Json::object({{"error", "INVALID_ARGS"},
                            {"message", "Invalid arguments: missing or invalid " + std::string(c.argument)}}));
  }
  EXPECT_TRUE(server.requests().empty());

  const Json placed = peer.ask(call_line("2", "place_order", R"({"item_id":32.0,"quantity":2e0})"));
  EXPECT_EQ(placed["result"]["isError"], false) << write_json(placed);
  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(parse(requests[0].body), parse(R"({"item_id":32,"quantity":2})"));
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

  EXPECT_EQ(peer.ask(stateless_call_line("2", "wallet_withdraw", R"({"amount":10})")),
            parse(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Unknown tool: wallet_withdraw"}})"));
  EXPECT_TRUE(server.requests().empty());

  EXPECT_EQ(peer.ask(stateless_call_line("3", "get_wallet", "{}"))["result"]["structuredContent"],
            parse(R"({"balance":"12.50"})"));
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
  ASSERT_EQ(peer.ask(INITIALIZE)["id"], "init");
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

}  // namespace
}  // namespace kestrova
