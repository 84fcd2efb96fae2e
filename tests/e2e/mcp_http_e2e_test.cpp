// kestrova-mcp --listen over real HTTP on 127.0.0.1: the guards every request passes, sessions and
// the stateless era, JSON and event-stream answers, and limits that keep one client from stalling
// the others. The marketplace behind it is the scripted server, so every call it makes is seen.
#include "app.hpp"
#include "http_server.hpp"
#include "test_values.hpp"

#include <kestrova/json.hpp>
#include <kestrova/rest_client.hpp>

#include "arrivals.hpp"
#include "process.hpp"
#include "raw_connection.hpp"
#include "scripted_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrova {
namespace {

using test::answer_body;
using test::answer_header;
using test::answer_status;
using test::Child;
using test::ChildEnv;
using test::RawConnection;
using test::ScriptedAnswer;
using test::ScriptedServer;

// The program handles two credentials. This one is passed as --token and goes out to the
// marketplace as "Agent ...", while SECRET is what HTTP clients must present as "Bearer ...". They
// differ in value so that a test can tell which one was sent where.
constexpr std::string_view AGENT_TOKEN = "http-e2e-agent-token";
constexpr std::string_view SECRET = "http-e2e-bearer-secret";
// The default Accept of these tests. With both types on offer a single tool call is answered as an
// event stream, but a batch in a 2025-03-26 session comes back as plain JSON, so a test that needs
// one form has to name it.
constexpr std::string_view BOTH = "application/json, text/event-stream";
constexpr std::string_view HTTP_INITIALIZE =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";
// Carries neither a session nor the stateless _meta, so it succeeds only with an Mcp-Session-Id
// header; sent bare it is the "not initialized" case. Its id 7 is what the expected answers below
// repeat.
constexpr std::string_view GET_ITEM =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"get_item","arguments":{"item_id":1}}})";
// A single member without surrounding braces, meant to be spliced into the params object of a
// request. A caller with members of its own in params has to supply the comma between them.
constexpr std::string_view STATELESS_META =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// One scripted answer is enough for tests that call more than once: the session test makes two
// calls and expects this same item from both. The requests recorded here also let the refusal
// tests prove that nothing was forwarded.
ScriptedServer marketplace() {
  return ScriptedServer({ScriptedAnswer::json(200, R"({"id":1,"title":"Lamp"})")});
}

// One kestrova-mcp --listen child serving the given marketplace, with its ready line read.
class Listener {
 public:
  // Blocks until the child has printed its ready line, so a constructed Listener has a known port
  // and a test can connect without polling.
  Listener(const ScriptedServer& market, std::vector<std::string> args, ChildEnv env = {})
      : child_(KESTROVA_MCP_BINARY, with_market(market, std::move(args)), std::move(env)) {
    const auto line = child_.read_line();
    // A fatal ASSERT cannot be used in a constructor, so a child that died early is recorded as a
    // failure together with its error output, and the port stays 0.
    if (!line) {
      ADD_FAILURE() << "no ready line: " << child_.error_output();
      return;
    }
    ready_ = test::json_of(*line);
    const std::string url = ready_.value("url", "");
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
  }

  [[nodiscard]] const Json& ready() const { return ready_; }
  [[nodiscard]] int port() const { return port_; }
  Child& child() { return child_; }

  // Gives a new client on each call, since a client that is blocked in a long GET cannot serve a
  // second request meanwhile. The 20 second read timeout turns a server that never answers into a
  // failed test instead of a hung one.
  [[nodiscard]] httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    return c;
  }

 private:
  static std::vector<std::string> with_market(const ScriptedServer& market, std::vector<std::string> args) {
    // The "/api" suffix is why the marketplace sees targets such as /api/v1/items/1. These options
    // follow the test's own, so a test passes only what it wants to vary.
    args.insert(args.end(), {"--base-url", market.url() + "/api", "--token", std::string(AGENT_TOKEN)});
    return args;
  }
  Child child_;
  Json ready_;
  int port_ = 0;
};

// Adds the right secret to whatever headers a test brings. The header map is a multimap, so a
// caller that wants a wrong or missing Authorization must build its headers without this helper,
// or two such lines would be sent.
httplib::Headers authorized(httplib::Headers extra = {}) {
  extra.emplace("Authorization", "Bearer " + std::string(SECRET));
  // The lookup is needed because emplace on a multimap would add a second Accept next to the
  // caller's, and a case meant to offer only text/html would then still offer both good types.
  if (extra.find("Accept") == extra.end()) extra.emplace("Accept", std::string(BOTH));
  return extra;
}

httplib::Result post(httplib::Client& client, const httplib::Headers& headers, std::string_view body,
                     const char* type = "application/json") {
  return client.Post("/mcp", headers, std::string(body), type);
}

// Each call opens a separate session, so calling it twice yields two independent ids. It returns a
// value, which rules out ASSERT; a failed initialize is recorded and gives an empty id.
std::string session_of(httplib::Client& client) {
  const auto opened = post(client, authorized(), HTTP_INITIALIZE);
  if (!opened || opened->status != 200) {
    ADD_FAILURE() << "initialize failed";
    return "";
  }
  return opened->get_header_value("Mcp-Session-Id");
}

httplib::Headers in_session(const std::string& session) {
  return authorized({{"Mcp-Session-Id", session}});
}

// Covers the three ways the server gets its secret. Only one it made up itself may appear in the
// ready line, because the user has no other way to learn it; one that was given must not be
// echoed.
TEST(McpHttp, PrintsAMadeUpSecretButNeverAGivenOneAndEndsOnSigterm) {
  ScriptedServer market = marketplace();
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    ChildEnv env;
    bool printed;
  };
  // Port 0 lets the system choose a free port, which is then read back from the ready line, so
  // parallel runs do not collide. The "option" case gives a bare port with no address.
  const Case cases[] = {
      {"made up", {"--listen", "127.0.0.1:0"}, {}, true},
      {"option", {"--listen", "0", "--secret", std::string(SECRET)}, {}, false},
      {"environment", {"--listen", "127.0.0.1:0"}, ChildEnv{{{"KESTROVA_MCP_SECRET", std::string(SECRET)}}, {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener server(market, c.args, c.env);
    // This holds for the bare "--listen 0" as well: with no address given, the server still binds
    // to loopback.
    EXPECT_EQ(server.ready()["url"], "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp");
    const std::string secret = c.printed ? server.ready().value("secret", "") : std::string(SECRET);
    EXPECT_EQ(server.ready().contains("secret"), c.printed);
    if (c.printed) {
      EXPECT_EQ(secret.size(), 64u);
    }
    auto client = server.client();
    // Initializing with the secret shows that the printed or given value is really the one in
    // force, not merely that it was reported.
    const auto answer =
        post(client, {{"Authorization", "Bearer " + secret}, {"Accept", std::string(BOTH)}}, HTTP_INITIALIZE);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // SIGTERM has to lead to an orderly end with exit status 0; a child killed by the signal's
    // default action would not report that.
    server.child().signal(SIGTERM);
    EXPECT_EQ(server.child().wait(), 0);
  }
}

TEST(McpHttp, RefusesBadRequestsClearlyAndSendsNothingToTheMarketplace) {
  ScriptedServer market = marketplace();
  Listener server(market, {"--listen", "127.0.0.1:0", "--secret", std::string(SECRET)});
  auto client = server.client();
  // Opened first because the unsupported version case needs a real session, so that the version
  // alone is at fault. Initialize itself does not touch the marketplace, which keeps the final
  // check for zero requests valid.
  const std::string session = session_of(client);
  // `says` is a fragment that must occur in the body, so the wording around it may change. `type`
  // has a default, and only the "not JSON" case overrides it.
  struct Case {
    std::string_view name;
    httplib::Headers headers;
    std::string body;
    int status;
    std::string_view says;
    const char* type = "application/json";
  };
  const std::vector<Case> cases = {
      {"no secret", {{"Accept", std::string(BOTH)}}, std::string(GET_ITEM), 401, "Unauthorized: send Authorization"},
      {"wrong secret", {{"Authorization", "Bearer nope"}}, std::string(GET_ITEM), 401, "secret is wrong"},
      {"another scheme", {{"Authorization", "Basic " + std::string(SECRET)}}, std::string(GET_ITEM), 401, "Bearer"},
      {"foreign origin", authorized({{"Origin", "http://evil.example.com"}}), std::string(GET_ITEM), 403, "Origin"},
      {"opaque origin", authorized({{"Origin", "null"}}), std::string(GET_ITEM), 403, "Origin"},
      {"foreign host", authorized({{"Host", "evil.example.com"}}), std::string(GET_ITEM), 403, "Host"},
      {"not JSON", authorized(), std::string(GET_ITEM), 415, "application/json", "text/plain"},
      {"accepts neither answer type", authorized({{"Accept", "text/html"}}), std::string(GET_ITEM), 406, "Accept"},
      {"empty body", authorized(), "", 400, "Parse error"},
      {"malformed JSON", authorized(), "{\"jsonrpc\":", 400, "Parse error"},
      {"a batch", authorized(), "[" + std::string(GET_ITEM) + "]", 400, "batches"},
      {"unknown session", authorized({{"Mcp-Session-Id", "0123456789abcdef"}}), std::string(GET_ITEM), 404, "session"},
      {"unsupported protocol version",
       authorized({{"Mcp-Session-Id", session}, {"MCP-Protocol-Version", "1999-01-01"}}), std::string(GET_ITEM), 400,
       "MCP-Protocol-Version"},
      {"no session and no stateless _meta", authorized(), std::string(GET_ITEM), 400, "not initialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = post(client, c.headers, c.body, c.type);
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_NE(answer->body.find(c.says), std::string::npos) << answer->body;
    // Guards that refuse before any JSON-RPC is read still answer with an error object, so a
    // client can parse every refusal in this table the same way.
    EXPECT_TRUE(test::json_of(answer->body).contains("error")) << answer->body;
    // HTTP requires a 401 to name the authentication scheme in this header.
    if (c.status == 401) {
      EXPECT_TRUE(answer->has_header("WWW-Authenticate"));
    }
  }
  const struct {
    std::string_view name;
    std::string method;
    std::string path;
    int status;
  } others[] = {
      {"another path", "POST", "/other", 404},
      {"PUT", "PUT", "/mcp", 405},
      {"GET without a session", "GET", "/mcp", 405},
      {"DELETE without a session", "DELETE", "/mcp", 400},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.name);
    // The request is put together by hand so that one loop can vary the method, PUT included, as
    // well as the path.
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    request.headers = authorized({{"Accept", "text/event-stream"}});
    // GET and DELETE are sent without a body, as a real client would send them; POST and PUT carry
    // a valid call, so only the path or the method can be the reason for the refusal.
    if (c.method != "GET" && c.method != "DELETE") request.body = GET_ITEM;
    request.set_header("Content-Type", "application/json");
    const auto answer = client.send(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
  }
  // Covers both tables at once: had any refused call been forwarded before its refusal, it would
  // be recorded here.
  EXPECT_TRUE(market.requests().empty());
}

TEST(McpHttp, ASessionCallsTheMarketplaceAndAnswersAsJsonOrAsAnEventStream) {
  ScriptedServer market = marketplace();
  Listener server(market, {"--listen", "127.0.0.1:0", "--secret", std::string(SECRET)});
  auto client = server.client();
  const auto opened = post(client, authorized(), HTTP_INITIALIZE);
  ASSERT_TRUE(opened);
  EXPECT_EQ(test::json_of(opened->body)["result"]["protocolVersion"], "2025-11-25");
  const std::string session = opened->get_header_value("Mcp-Session-Id");
  ASSERT_GE(session.size(), 32u);
  // The id travels in a header, so it must consist of visible ASCII only: 0x21 leaves out the
  // space and control characters below it, and 0x7E leaves out DEL.
  for (const char c : session) EXPECT_TRUE(c >= 0x21 && c <= 0x7E);

  // Hides the free function of the same name inside this test. Unlike that one it also sends
  // MCP-Protocol-Version, matching the version agreed at initialize, and accepts further headers.
  const auto in_session = [&](httplib::Headers extra = {}) {
    extra.emplace("Mcp-Session-Id", session);
    extra.emplace("MCP-Protocol-Version", "2025-11-25");
    return authorized(std::move(extra));
  };
  // A notification has no id and so gets no JSON-RPC answer: 202 with an empty body says only that
  // it was taken in.
  const auto initialized = post(client, in_session(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(initialized);
  EXPECT_EQ(initialized->status, 202);
  EXPECT_EQ(initialized->body, "");
  // An id with a result and no method is the client's answer to a server request, not a request.
  // It must be accepted like a notification, not rejected as malformed.
  const auto client_answer = post(client, in_session(), R"({"jsonrpc":"2.0","id":"s1","result":{}})");
  ASSERT_TRUE(client_answer);
  EXPECT_EQ(client_answer->status, 202);

  // The item appears twice: as JSON text escaped inside a string, and as an object in
  // structuredContent. Comparing parsed values keeps the check independent of whitespace in the
  // answer.
  const Json expected = test::json_of(
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"{\"id\":1,\"title\":\"Lamp\"}"}],)"
      R"("structuredContent":{"id":1,"title":"Lamp"},"isError":false}})");
  const auto as_json = post(client, in_session({{"Accept", "application/json"}}), GET_ITEM);
  ASSERT_TRUE(as_json);
  EXPECT_EQ(as_json->status, 200);
  EXPECT_EQ(as_json->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(test::json_of(as_json->body), expected);

  // No Accept is passed here, so authorized() fills in both types, and for a tool call that
  // selects the event stream.
  const auto as_stream = post(client, in_session(), GET_ITEM);
  ASSERT_TRUE(as_stream);
  EXPECT_EQ(as_stream->status, 200);
  EXPECT_EQ(as_stream->get_header_value("Content-Type"), "text/event-stream");
  const std::string prefix = "event: message\ndata: ";
  ASSERT_TRUE(as_stream->body.starts_with(prefix) && as_stream->body.ends_with("\n\n")) << as_stream->body;
  // The two newlines left at the end of the event are plain whitespace to the JSON parser, so
  // cutting off the prefix is enough.
  EXPECT_EQ(test::json_of(std::string_view(as_stream->body).substr(prefix.size())), expected);

  const auto requests = market.requests();
  // One request for each of the two calls: initialize, the notification and the client's answer
  // were all handled without asking the marketplace.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, "/api/v1/items/1");
    // The client's bearer secret ends at this server; what goes upstream is the agent token under
    // its own scheme.
    EXPECT_EQ(request.header("authorization"), "Agent " + std::string(AGENT_TOKEN));
  }
}

TEST(McpHttp, ASessionStreamStaysOpenUntilTheSessionEndsOrASecondTakesItsPlace) {
  ScriptedServer market = marketplace();
  Listener server(market, {"--listen", "127.0.0.1:0", "--secret", std::string(SECRET)});
  auto control = server.client();
  const std::string session = session_of(control);
  const auto stream_headers = authorized({{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}});

  // Set from the response handler, which runs when the head has arrived. Get() itself returns only
  // once the stream is over, so it runs in another thread and this promise is the only sign that
  // the stream is open.
  std::promise<void> head_arrived;
  auto streamer = server.client();
  auto stream = std::async(std::launch::async, [&] {
    return streamer.Get(
        "/mcp", stream_headers,
        [&](const httplib::Response&) {
          head_arrived.set_value();
          return true;
        },
        [](const char*, std::size_t) { return true; });
  });
  // The first stream must be known to be open before the second is requested; otherwise either
  // could turn out to be the one that is replaced.
  head_arrived.get_future().wait();

  // A second stream takes the place of the first, which ends cleanly: streams never pile up.
  std::promise<void> second_arrived;
  // A client of its own, because the first is still inside its Get() and could not carry a second
  // request at the same time.
  auto second_streamer = server.client();
  auto second = std::async(std::launch::async, [&] {
    return second_streamer.Get(
        "/mcp", stream_headers,
        [&](const httplib::Response&) {
          second_arrived.set_value();
          return true;
        },
        [](const char*, std::size_t) { return true; });
  });
  second_arrived.get_future().wait();
  // Returns only because the second stream displaced the first; the session is still alive at this
  // point. A result that tests true means the body was completed, since a cut transfer would be
  // reported as an error.
  const auto replaced = stream.get();
  ASSERT_TRUE(replaced) << httplib::to_string(replaced.error());
  EXPECT_EQ(replaced->status, 200);
  EXPECT_EQ(replaced->get_header_value("Content-Type"), "text/event-stream");

  // Ending the session must also finish its open stream, which is what lets second.get() below
  // return. It is sent through the third client because the other two were used for streams.
  const auto ended = control.Delete("/mcp", authorized({{"Mcp-Session-Id", session}}));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 204);
  const auto streamed = second.get();
  ASSERT_TRUE(streamed) << httplib::to_string(streamed.error());
  EXPECT_EQ(streamed->status, 200);
  // The id is forgotten after the DELETE, so a call that would have worked before is now refused
  // as an unknown session.
  const auto after = post(control, authorized({{"Mcp-Session-Id", session}}), GET_ITEM);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 404);
}

TEST(McpHttp, TheStatelessEraNeedsNoSessionAndSaysInTheStatusWhatWentWrong) {
  ScriptedServer market = marketplace();
  Listener server(market, {"--listen", "127.0.0.1:0", "--secret", std::string(SECRET)});
  auto client = server.client();
  // Splices STATELESS_META in after the method's own params, with a comma only when there are
  // some. An empty params string gives "params":{"_meta":{...}}; "name":"get_item" gives
  // "params":{"name":"get_item","_meta":{...}}.
  const auto request = [](std::string_view method, std::string_view params) {
    return R"({"jsonrpc":"2.0","id":"r","method":")" + std::string(method) + R"(","params":{)" + std::string(params) +
           (params.empty() ? "" : ",") + std::string(STATELESS_META) + "}}";
  };
  // These headers repeat what the body says, and the server compares the two. Passing a method or
  // name that differs from the body, or leaving one out, is how the mismatch cases are made.
  const auto routed = [](std::string_view method, std::string_view name = "") {
    httplib::Headers headers =
        authorized({{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", std::string(method)}});
    if (!name.empty()) headers.emplace("Mcp-Name", std::string(name));
    return headers;
  };
  struct Case {
    std::string_view name;
    httplib::Headers headers;
    std::string body;
    int status;
    std::optional<int> code;  ///< nothing: a result
  };
  const std::string call = request("tools/call", R"("name":"get_item","arguments":{"item_id":1})");
  const std::vector<Case> cases = {
      {"discovery", routed("server/discover"), request("server/discover", ""), 200, std::nullopt},
      {"a call", routed("tools/call", "get_item"), call, 200, std::nullopt},
      {"no Mcp-Method", authorized({{"MCP-Protocol-Version", "2026-07-28"}}), call, 400, -32020},
      {"Mcp-Name of another tool", routed("tools/call", "get_order"), call, 400, -32020},
      {"an unknown method", routed("nope/nothing"), request("nope/nothing", ""), 404, -32601},
      {"initialize, which the era does not have", routed("initialize"),
       request("initialize",
               R"("protocolVersion":"2026-07-28","capabilities":{},"clientInfo":{"name":"e","version":"1"})"),
       404, -32601},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = post(client, c.headers, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
    const std::string_view body = answer->body;
    // An answer may come as an event or as plain JSON depending on the method. For an event, the 6
    // characters of "data: " are skipped and the rest is parsed.
    const Json message = test::json_of(body.starts_with("event:") ? body.substr(body.find("data: ") + 6) : body);
    // Holds for successes too: in this era no answer may hand out a session, not even the one to
    // initialize.
    EXPECT_FALSE(answer->has_header("Mcp-Session-Id"));
    if (c.code) {
      EXPECT_EQ(message["error"]["code"], *c.code) << body;
      // Errors echo the request's own id even when the fault lies in the headers, so the client
      // can match them to its call.
      EXPECT_EQ(message["id"], "r");
    } else {
      EXPECT_EQ(message["result"]["resultType"], "complete") << body;
    }
  }
  // Discovery is answered by the server itself, and the header mismatches are refused before the
  // tool runs, which leaves one forwarded call out of the six cases.
  EXPECT_EQ(market.requests().size(), 1u) << "only the routed call reached the marketplace";
  // The same client follows up with a call that has neither session nor _meta. Had the refused
  // initialize left any state behind, this could be accepted.
  const auto sessionless = post(client, authorized(), GET_ITEM);
  ASSERT_TRUE(sessionless);
  EXPECT_EQ(sessionless->status, 400) << "a stateless initialize opened nothing: " << sessionless->body;
}

// In-process servers with small limits: raw connections play the slow and the surplus clients.
class Limits : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp because the limits differ. bind() yields the port
  // before the serving thread starts, so port_ is never read while it is being written. If bind
  // fails, the ASSERT leaves only this function and no thread is started.
  void start(const mcp::HttpLimits& limits) {
    mcp::ListenSettings listen;
    server_ = std::make_unique<mcp::HttpServer>(listen, std::string(SECRET), mcp::ToolAccess::All, calls_, limits);
    const auto port = server_->bind();
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    serving_ = std::thread([this] { server_->serve(); });
  }
  // stop() makes serve() return, and only then can the join finish. Both checks are needed for a
  // test whose start() failed: destroying a thread that is still joinable would terminate the
  // whole program.
  void TearDown() override {
    if (server_) server_->stop();
    if (serving_.joinable()) serving_.join();
  }

  // A connection that has sent part of a request head and then nothing more.
  [[nodiscard]] std::unique_ptr<RawConnection> stalled() const {
    // The blank line that ends a request head is missing, so the server has to keep waiting for
    // the rest. The caller owns the connection and holds it open by keeping the pointer.
    auto connection = std::make_unique<RawConnection>(port_);
    EXPECT_TRUE(connection->send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    return connection;
  }

  // Uses a new connection each time, which makes it the newcomer in the tests of the connection
  // cap. A ping is answered without a session, so a single request is enough to show that the
  // server still serves.
  [[nodiscard]] httplib::Result ping() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20, 0);
    const std::string body = R"({"jsonrpc":"2.0","id":"p","method":"ping"})";
    return client.Post("/mcp", authorized(), body, "application/json");
  }

  // The order of these members matters. Each is used by ones declared after it, and destruction
  // runs backwards, so the server goes before calls_, calls_ before the transport it refers to,
  // and the marketplace last.
  ScriptedServer market_ = marketplace();
  std::unique_ptr<HttpTransport> transport_ = make_reusing_curl_transport();
  mcp::Calls calls_{*transport_,       market_.url() + "/api",   std::string(AGENT_TOKEN),
                    mcp::CALL_WORKERS, mcp::CALL_QUEUE_CAPACITY, std::cerr};
  std::unique_ptr<mcp::HttpServer> server_;
  std::thread serving_;
  std::uint16_t port_ = 0;
};

// Changes just the two limits under test and leaves the others at their defaults. One second for
// the head keeps the tests short and is well below the 20 seconds that ping() is ready to wait.
mcp::HttpLimits small_limits(std::size_t max_connections) {
  mcp::HttpLimits limits;
  limits.max_connections = max_connections;
  limits.head_timeout = std::chrono::seconds(1);
  return limits;
}

TEST_F(Limits, SlowClientsAreDroppedWithAnErrorWhileOthersAreServed) {
  // Room for 8 connections while only two are used, so the cap plays no part and the slow client
  // can be dropped only for its timeout.
  start(small_limits(8));
  const auto slow = stalled();
  const auto served = ping();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200) << "served while a slow client holds its connection";
  // Waits through the one second head timeout. The slow client is told why with a 408 before the
  // connection closes, instead of just being cut off.
  const std::string dropped = slow->read_answer();
  EXPECT_EQ(answer_status(dropped), 408) << dropped;
  EXPECT_NE(dropped.find("did not arrive in time"), std::string::npos) << dropped;
  EXPECT_TRUE(slow->wait_for_close());
}

// At the cap a newcomer is served: the connection that has waited longest without a whole
// request makes room.
TEST_F(Limits, AtTheCapTheLongestWaitingConnectionMakesRoomForANewClient) {
  // The two stalled connections fill the cap, so the ping is a third one and can be served only if
  // a place is freed. `first` has waited longer than `second` and is the one to go.
  start(small_limits(2));
  const auto first = stalled();
  const auto second = stalled();
  const auto served = ping();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200) << served->body;
  EXPECT_TRUE(first->wait_for_close()) << "the longest-waiting connection was closed";
}

// An open session stream holds its place no better than an idle connection: at the cap it ends
// with its last chunk, and the newcomer is served.
TEST_F(Limits, AtTheCapAnOpenStreamEndsCleanlyForANewcomer) {
  // With a single place, held by the stream, the ping can get in only if the server ends that
  // stream.
  start(small_limits(1));
  httplib::Client client("127.0.0.1", port_);
  const std::string session = session_of(client);
  RawConnection stream(port_);
  ASSERT_TRUE(stream.send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(SECRET) +
                          "\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + session + "\r\n\r\n"));
  // The body of an open stream has no end yet, so only the head is awaited here; waiting for a
  // complete answer would run into the timeout.
  const std::string head = stream.read_answer(test::ANSWER_WAIT, true);
  ASSERT_EQ(answer_status(head), 200) << head;
  const auto served = ping();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200) << served->body;
  EXPECT_TRUE(stream.wait_for_close());
  // The zero-length chunk marks the regular end of a chunked body. Without it the client would
  // have to treat the stream as broken off rather than finished.
  EXPECT_TRUE(stream.pending().ends_with("0\r\n\r\n")) << stream.pending();
}

// Hundreds of idle connections and dozens that send their head a byte at a time never keep a
// new client out: it is answered while they are held.
TEST(McpHttpLoad, IdleAndTricklingConnectionsNeverKeepANewClientOut) {
  ScriptedServer market = marketplace();
  Listener server(market, {"--listen", "127.0.0.1:0", "--secret", std::string(SECRET)});
  const auto port = static_cast<std::uint16_t>(server.port());
  std::vector<std::unique_ptr<RawConnection>> idle;
  // Opened before the trickling connections, so the front of this list is the oldest connection of
  // all, which the last check relies on.
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(port));
  std::vector<std::unique_ptr<RawConnection>> trickling;
  for (int i = 0; i < 70; ++i) trickling.push_back(std::make_unique<RawConnection>(port));

  // The trickle: one more byte of a head on every connection, twice a second, until the end.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  // The thread holds the mutex while it sends and gives it up only inside wait_for, so `done` is
  // always read under the lock.
  std::thread trickler([&] {
    const std::string_view head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\n";
    std::unique_lock lock(mutex);
    // Wraps round to the first byte after the last. The text ends in a single line break and
    // restarts with "POST", so no blank line ever forms and the head never becomes complete,
    // however long this runs.
    for (std::size_t at = 0; !done; at = (at + 1) % head.size()) {
      // A zero wait keeps one blocked connection from delaying the others. The result is dropped
      // on purpose, because the server is free to close these connections and a failed send is
      // then expected.
      for (const auto& connection : trickling) (void)connection->send(head.substr(at, 1), std::chrono::milliseconds(0));
      // Paces the loop at two rounds a second, yet wakes at once when `done` is set, so the join
      // below does not have to sit out the pause.
      finished.wait_for(lock, std::chrono::milliseconds(500), [&] { return done; });
    }
  });

  auto client = server.client();
  const std::string session = session_of(client);
  const auto answer = post(client, authorized({{"Mcp-Session-Id", session}, {"Accept", "application/json"}}), GET_ITEM);
  {
    // The flag is set under the mutex so the change cannot fall between the thread's check and its
    // wait, where the notification would be lost. The block ends before the join, as the thread
    // needs the mutex to finish.
    const std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_all();
  // Has to come before the ASSERT that follows: a failing ASSERT returns from the test, and
  // destroying a thread that was not joined would terminate the program.
  trickler.join();
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(test::json_of(answer->body)["result"]["structuredContent"], test::json_of(R"({"id":1,"title":"Lamp"})"))
      << answer->body;
  EXPECT_TRUE(idle.front()->wait_for_close()) << "the longest-idle connection made room";
}

// The head decides before the body is read: a stranger's body is never taken in, and an admitted
// client's body is refused as soon as it passes 8 MiB, whether or not its length was announced.
TEST(McpHttpBodies, AStrangersBodyIsNeverReadAndABodyOverTheCapIsRefusedAsItPassesIt) {
  ScriptedServer market = marketplace();
  Listener server(market, {"--listen", "127.0.0.1:0", "--secret", std::string(SECRET)});
  const auto port = static_cast<std::uint16_t>(server.port());
  // Deliberately lacks the closing blank line, so each case can add its own headers and end the
  // head itself.
  const std::string head_start = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::string secret_line = "Authorization: Bearer " + std::string(SECRET) + "\r\n";
  // Chunk sizes are written in hexadecimal: 10000 is 65536 bytes, matched by the 0x10000 spaces
  // that follow, then the line break that closes the chunk.
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  // 9 MiB is 9437184 bytes, and divided by 65536 that gives 144 chunks. The 8 MiB cap is reached
  // after 128 of them, so the body passes it with some to spare.
  constexpr std::size_t OVER_THE_CAP = (std::size_t{9} << 20) / 0x10000;  // chunks of 64 KiB
  // Zero chunks marks a case that must be refused on its head alone, before any body byte is sent;
  // those cases also go through the extra check at the end of the loop.
  struct Case {
    std::string_view name;
    std::string head;
    std::size_t chunks;  ///< chunks sent after the head, as far as the server takes them
    int status;
    std::string_view says;
  };
  const Case cases[] = {
      {"chunked, without the secret", head_start + "Transfer-Encoding: chunked\r\n\r\n", 0, 401, "Unauthorized"},
      {"announced over the cap", head_start + secret_line + "Content-Length: 9437184\r\n\r\n", 0, 413,
       "Payload Too Large"},
      {"chunked over the cap", head_start + secret_line + "Transfer-Encoding: chunked\r\n\r\n", OVER_THE_CAP, 413,
       "Payload Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port);
    ASSERT_TRUE(connection.send(c.head));
    // Stops at the first send that fails, because the server may refuse and stop reading before
    // all 144 chunks are out. That is the expected course, so a failed send is not an error here.
    for (std::size_t i = 0; i < c.chunks && connection.send(chunk); ++i) {
    }
    const std::string answer = connection.read_answer();
    EXPECT_EQ(answer_status(answer), c.status) << answer;
    EXPECT_NE(answer.find(c.says), std::string::npos) << answer;
    // The unread body is still on its way, so the connection cannot be used for another request
    // and the answer has to say so.
    EXPECT_EQ(answer_header(answer, "Connection"), "close");
    if (c.chunks == 0) {
      // Nothing of a refused body is taken in: far more than any buffer holds cannot be sent.
      bool sent = true;
      // Sends can succeed for a while just by filling socket buffers, so one failure-free send
      // proves nothing. Up to 1152 chunks, or 72 MiB, are offered; if the server does not read,
      // the buffers fill or the connection closes and a send fails.
      for (std::size_t i = 0; i < 8 * OVER_THE_CAP && sent; ++i) sent = connection.send(chunk);
      EXPECT_FALSE(sent) << "the server went on reading a refused body";
    }
  }
  EXPECT_TRUE(market.requests().empty());
}

// Host and Origin must name this server exactly: a name that only begins like a loopback one is
// somebody else's.
TEST(McpHttp, HostAndOriginMustNameThisServerExactly) {
  ScriptedServer market = marketplace();
  Listener server(market, {"--listen", "127.0.0.1:0", "--secret", std::string(SECRET)});
  struct Case {
    std::string_view header;
    std::string value;
    int status;
  };
  // The accepted values show what exact means here: the port is not compared, letter case does not
  // matter, and an IPv6 address is recognised in its brackets. The refused ones contain or begin
  // like a loopback name but continue into another domain.
  const Case cases[] = {
      {"Host", "127.0.0.1.evil.example", 403},
      {"Host", "127.0.0.1.evil.example:80", 403},
      {"Host", "localhost.evil.example", 403},
      {"Host", "127.evil.example", 403},
      {"Origin", "http://127.0.0.1.evil.example", 403},
      {"Origin", "http://localhost.evil.example:3000", 403},
      {"Host", "127.0.0.1:8931", 200},
      {"Host", "LocalHost", 200},
      {"Host", "[::1]:8931", 200},
      {"Origin", "http://127.0.0.1:3000", 200},
      {"Origin", "http://localhost", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    auto client = server.client();
    // A ping needs no session, so whether it gets 200 or 403 depends on the header under test and
    // nothing else.
    const auto answer =
        post(client, authorized({{std::string(c.header), c.value}}), R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
  }
}

// A session idle for --session-timeout since its last answer ends: its id is unknown from then
// on, and a request under it is told so with its own id. A call that runs longer than the timeout
// keeps its session: idleness starts when the answer has gone.
TEST(McpHttp, ASessionExpiresOnlyAfterItsLastAnswerAndSaysSo) {
  ScriptedServer market([](const test::RecordedRequest&) {
    ScriptedAnswer slow = ScriptedAnswer::json(200, R"({"id":1,"title":"Lamp"})");
    // Longer than the 1 second session timeout given below, so the call is still running when a
    // clock started at the request would already have run out.
    slow.head_delay = std::chrono::milliseconds(1500);
    return slow;
  });
  Listener server(market, {"--listen", "127.0.0.1:0", "--secret", std::string(SECRET), "--session-timeout", "1"});
  auto client = server.client();
  const std::string session = session_of(client);
  const auto called = post(client, in_session(session), GET_ITEM);
  ASSERT_TRUE(called);
  EXPECT_NE(called->body.find("Lamp"), std::string::npos) << called->body;
  const std::string ping = R"({"jsonrpc":"2.0","id":"p","method":"ping"})";
  // Sent straight after the 1.5 second call. It also counts as use of the session, so the idle
  // time tested next starts from this answer.
  const auto fresh = post(client, in_session(session), ping);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200) << "the session outlived a call longer than its timeout: " << fresh->body;
  // The expiry itself is what is tested: the session is left unused past its timeout.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Uses an id that no earlier request had, so the check on the refusal's id shows that it was
  // taken from this very request.
  const auto expired = post(client, in_session(session), R"({"jsonrpc":"2.0","id":"late","method":"ping"})");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 404) << expired->body;
  const Json refusal = test::json_of(expired->body);
  EXPECT_EQ(refusal["id"], "late");
  EXPECT_EQ(refusal["error"]["message"],
            "the session expired or does not exist; nothing was done; send initialize again");
}

// A client that closes its session's stream frees it at once: the next GET opens it again.
TEST(McpHttp, AClosedSessionStreamCanBeOpenedAgainAtOnce) {
  ScriptedServer market = marketplace();
  Listener server(market, {"--listen", "127.0.0.1:0", "--secret", std::string(SECRET)});
  const auto port = static_cast<std::uint16_t>(server.port());
  auto client = server.client();
  const std::string session = session_of(client);
  const std::string get = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(SECRET) +
                          "\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + session + "\r\n\r\n";
  // The connection is local to the loop body, so it is closed at the end of each round and the
  // next round asks for the same session's stream immediately. Three rounds show that reopening
  // works repeatedly.
  for (int opened = 0; opened < 3; ++opened) {
    SCOPED_TRACE(opened);
    RawConnection stream(port);
    ASSERT_TRUE(stream.send(get));
    const std::string head = stream.read_answer(test::ANSWER_WAIT, true);
    EXPECT_EQ(answer_status(head), 200) << head;
    EXPECT_EQ(answer_header(head, "Content-Type"), "text/event-stream");
  }
}

// Tool calls over HTTP share the program's few workers: the marketplace answers orders below 100
// never (until the client hangs up) and the others at once.
constexpr auto HTTP_BOUND = std::chrono::seconds(30);

using test::Arrivals;

// Keeps a reference to `arrivals`, so that object must outlive the server; the tests declare it
// first for this reason.
ScriptedServer held_or_quick(Arrivals& arrivals) {
  return ScriptedServer([&arrivals](const test::RecordedRequest& request) {
    // Reads the number that ends the path: "/api/v1/orders/106" gives 106. Tests using this server
    // may therefore call only get_order, as stoi would throw for a path without a number there.
    const int order = std::stoi(request.target.substr(std::string_view("/api/v1/orders/").size()));
    if (order >= 100) return ScriptedAnswer::json(200, R"({"order_id":)" + std::to_string(order) + "}");
    // Only held orders are counted. Waiting for n arrivals therefore means that n calls occupy a
    // worker each, undisturbed by quick orders of 100 and above.
    arrivals.arrive();
    ScriptedAnswer held = ScriptedAnswer::json(200, "{}");
    held.head_delay = test::FOREVER;
    return held;
  });
}

// The id is inserted as raw JSON: 1 gives a number, while a string id must bring its own quotes,
// as in R"("waiting")".
std::string order_call(std::string_view id, int order) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":"get_order","arguments":{"order_id":)" + std::to_string(order) +
         "}}}";
}

// The id must be written exactly as in the call it cancels, quotes included, because the number 1
// and the string "1" are different JSON-RPC ids.
std::string cancellation(std::string_view id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::string(id) + "}}";
}

// One POST on a connection of its own, so the test sees the head of an event-stream answer (the
// call is queued by then) apart from its end. The server closes the connection after the answer.
class RawCall {
 public:
  /// `lines`: header lines of the request's own ("Mcp-Session-Id: ...\r\n").
  RawCall(std::uint16_t port, std::string_view lines, std::string_view body, std::string_view accept = BOTH)
      : connection_(port) {
    // `lines` is pasted in as it is, so each header line in it must end with its own line break.
    // "Connection: close" makes the end of the answer visible as the end of the connection, which
    // rest() depends on.
    const std::string request =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(SECRET) +
        "\r\nContent-Type: application/json\r\nAccept: " + std::string(accept) + "\r\n" + std::string(lines) +
        "Connection: close\r\n" + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    EXPECT_TRUE(connection_.send(request));
  }

  /// The status line and headers, once they have arrived.
  std::string head() {
    (void)connection_.wait_for("\r\n\r\n", HTTP_BOUND);
    // What has arrived stays in the buffer, so head() may be called again, as the tests do when
    // they print it in a failure message. If the blank line never came, the result is whatever was
    // received so far.
    const std::string& received = connection_.pending();
    return received.substr(0, received.find("\r\n\r\n"));
  }
  /// Everything after the head, once the server has closed the connection.
  std::string rest() {
    head();
    (void)connection_.wait_for_close(HTTP_BOUND);
    const std::string& received = connection_.pending();
    const auto end = received.find("\r\n\r\n");
    // Skips the 4 characters of the blank line. The chunk framing of an event stream stays in the
    // text. An empty result can mean an empty body or that no complete head ever arrived.
    return end == std::string::npos ? "" : received.substr(end + 4);
  }
  /// The client leaves before the answer.
  void leave() { connection_.reset(); }

 private:
  RawConnection connection_;
};

// Ends with a line break because RawCall joins it directly to the next header.
std::string session_line(const std::string& session) {
  return "Mcp-Session-Id: " + session + "\r\n";
}

// The messages of an event-stream body (chunk framing and all): each "data:" line, parsed.
std::vector<Json> messages_in(const std::string& body) {
  std::vector<Json> messages;
  // Lines between events, such as chunk sizes and "event:", are skipped because the search goes
  // from one "data: " to the next. A message is taken up to its newline, which suffices since JSON
  // escapes newlines inside strings. No match gives an empty list, which is how tests recognise a
  // stream that ended unanswered.
  for (std::size_t at = body.find("data: "); at != std::string::npos; at = body.find("data: ", at + 1)) {
    const std::size_t start = at + 6;
    messages.push_back(test::json_of(std::string_view(body).substr(start, body.find('\n', start) - start)));
  }
  return messages;
}

// A cancelled call that runs has its transfer abandoned, one that waits is never sent; neither
// is answered: an event stream ends with no message, a JSON answer is an id-less 409. Calls of
// other sessions go on, even under an id a cancelled call used.
TEST(McpHttpCalls, ACancelledCallIsAbandonedOrNeverStartedAndGetsNoAnswer) {
  Arrivals arrivals;
  ScriptedServer market = held_or_quick(arrivals);
  Listener server(market, {"--listen", "127.0.0.1:0", "--secret", std::string(SECRET)});
  const auto port = static_cast<std::uint16_t>(server.port());
  auto client = server.client();
  const std::string mine = session_of(client);
  // The second session reuses id 1 below, which shows that cancellation looks at the session as
  // well as the id.
  const std::string other = session_of(client);

  // Accepts JSON only, so nothing is sent to it until the outcome is known; its status line can
  // then still report the cancellation. The streams below have had their 200 already and can only
  // end empty.
  RawCall as_json(port, session_line(mine), order_call("1", 1), "application/json");
  ASSERT_TRUE(arrivals.wait_for(1));
  std::vector<std::unique_ptr<RawCall>> streams;
  for (int i = 2; i <= 4; ++i)
    streams.push_back(std::make_unique<RawCall>(port, session_line(mine), order_call(std::to_string(i), i)));
  // All workers are now held by orders that never finish, so the two calls that follow can do
  // nothing but queue.
  ASSERT_TRUE(arrivals.wait_for(4)) << "four workers run four calls";
  RawCall waiting(port, session_line(mine), order_call(R"("waiting")", 5));
  RawCall other_session(port, session_line(other), order_call("1", 106));
  // Both heads are awaited before any cancellation is sent. A cancellation that overtook its call
  // would find nothing to cancel.
  EXPECT_TRUE(waiting.head().starts_with("HTTP/1.1 200")) << waiting.head();
  EXPECT_TRUE(other_session.head().starts_with("HTTP/1.1 200")) << other_session.head();

  // The waiting call is cancelled before the running one. In the other order the worker freed by
  // call 1 could pick up the waiting call and send it to the marketplace.
  for (const std::string_view id : {R"("waiting")", "1"}) {
    const auto taken = post(client, in_session(mine), cancellation(id));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 202);
  }
  ASSERT_TRUE(market.wait_for_hangups(1, HTTP_BOUND)) << "the running call's transfer was abandoned";
  EXPECT_EQ(as_json.head().substr(0, 12), "HTTP/1.1 409") << as_json.head();
  const Json refusal = test::json_of(as_json.rest());
  // The id is null so that the client cannot take this body for an answer to its call, which a
  // cancelled request must not get.
  EXPECT_TRUE(refusal["id"].is_null()) << write_json(refusal);
  EXPECT_EQ(refusal["error"]["code"], -32004) << write_json(refusal);
  EXPECT_EQ(messages_in(waiting.rest()), std::vector<Json>{}) << "the waiting call's stream ends with no message";

  // The freed worker skips the cancelled call and takes the other session's call 1.
  EXPECT_EQ(messages_in(other_session.rest()),
            std::vector<Json>{test::json_of(
                R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"order_id\":106}"}],)"
                R"("structuredContent":{"order_id":106},"isError":false}})")});

  // The remaining orders would be held forever, so they are cancelled as well. The count of
  // hang-ups is cumulative: the one from before plus these three makes 4.
  for (const std::string_view id : {"2", "3", "4"}) ASSERT_TRUE(post(client, in_session(mine), cancellation(id)));
  ASSERT_TRUE(market.wait_for_hangups(4, HTTP_BOUND));
  for (const auto& stream : streams) EXPECT_EQ(messages_in(stream->rest()), std::vector<Json>{});
  // The session itself is unharmed after four of its running calls and one waiting call were
  // cancelled.
  const auto pinged = post(client, in_session(mine), R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  ASSERT_TRUE(pinged);
  EXPECT_EQ(test::json_of(pinged->body), test::json_of(R"({"jsonrpc":"2.0","id":"p","result":{}})"));

  std::vector<std::string> targets;
  for (const auto& request : market.requests()) targets.push_back(request.target);
  // The three streamed calls may reach the marketplace in any order, so the targets are sorted.
  // The comparison is by text, which puts "106" between "1" and "2".
  std::ranges::sort(targets);
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/v1/orders/1", "/api/v1/orders/106", "/api/v1/orders/2",
                                               "/api/v1/orders/3", "/api/v1/orders/4"}))
      << "the waiting call never reached the marketplace";
}

// Over HTTP as over standard input, a call that finds every worker busy and the queue full is
// refused at once (here one worker and room for one).
TEST(McpHttpCalls, ACallThatFindsTheQueueFullIsRefusedAtOnceAsBusy) {
  Arrivals arrivals;
  ScriptedServer market = held_or_quick(arrivals);
  const auto transport = make_reusing_curl_transport();
  // Built inside the test so that it can set one worker and one queue place; the calls object
  // refers to the transport declared above it, which must live longer.
  mcp::Calls calls(*transport, market.url() + "/api", std::string(AGENT_TOKEN), 1, 1, std::cerr);
  mcp::HttpServer server(mcp::ListenSettings{}, std::string(SECRET), mcp::ToolAccess::All, calls);
  const auto port = server.bind();
  ASSERT_TRUE(port) << port.error();
  std::thread serving([&server] { server.serve(); });
  httplib::Client client("127.0.0.1", *port);
  client.set_read_timeout(20, 0);
  const std::string session = session_of(client);

  RawCall running(*port, session_line(session), order_call("1", 1));
  // The call has to be on the worker, not just accepted, before the next is sent. Otherwise it
  // would still occupy the only queue place and the second call would be the one refused.
  ASSERT_TRUE(arrivals.wait_for(1));
  RawCall queued(*port, session_line(session), order_call("2", 2));
  EXPECT_TRUE(queued.head().starts_with("HTTP/1.1 200")) << queued.head();
  // Order 103 would be answered at once if it ran, so the error can come only from the full queue.
  // The refusal is plain JSON although a stream was acceptable, since it is known before any
  // stream is begun.
  const auto busy = post(client, in_session(session), order_call("3", 103));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 200);
  EXPECT_EQ(busy->get_header_value("Content-Type"), "application/json");
  const Json refusal = test::json_of(busy->body);
  EXPECT_EQ(refusal["id"], 3);
  EXPECT_EQ(refusal["error"]["code"], -32000) << busy->body;
  EXPECT_TRUE(refusal["error"]["message"].get<std::string>().starts_with("Server busy")) << busy->body;

  // The queued call goes first, so that when the running one is dropped the freed worker has
  // nothing left to start. That is why the marketplace sees a single request in the end.
  for (const std::string_view id : {"2", "1"}) ASSERT_TRUE(post(client, in_session(session), cancellation(id)));
  ASSERT_TRUE(market.wait_for_hangups(1, HTTP_BOUND));
  EXPECT_EQ(messages_in(running.rest()), std::vector<Json>{});
  EXPECT_EQ(messages_in(queued.rest()), std::vector<Json>{});
  EXPECT_EQ(market.requests().size(), 1u);
  // stop() lets serve() return so the thread can be joined; both must happen before the server and
  // the calls object it uses are destroyed at the end of the test.
  server.stop();
  serving.join();
}

// A stateless call has no session to send notifications/cancelled in: a client that closes the
// connection before the answer cancels the call, whether it waited for an event stream or JSON.
TEST(McpHttpCalls, AStatelessCallWhoseClientLeavesIsAbandoned) {
  Arrivals arrivals;
  ScriptedServer market = held_or_quick(arrivals);
  Listener server(market, {"--listen", "127.0.0.1:0", "--secret", std::string(SECRET)});
  const auto port = static_cast<std::uint16_t>(server.port());
  // The stateless era wants the method and tool name repeated in headers, and they must agree with
  // the body that `call` builds.
  const std::string lines = "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: get_order\r\n";
  const auto call = [](int order) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_order","arguments":{"order_id":)" +
           std::to_string(order) + "}," + std::string(STATELESS_META) + "}}";
  };
  const std::string_view accepts[] = {BOTH, "application/json"};
  for (std::size_t i = 0; i < std::size(accepts); ++i) {
    SCOPED_TRACE(accepts[i]);
    RawCall held(port, lines, call(static_cast<int>(i) + 1), accepts[i]);
    // Arrivals and hang-ups are counted over the whole test, so round i waits for i + 1 of each;
    // the orders used are 1 and then 2.
    ASSERT_TRUE(arrivals.wait_for(i + 1));
    // Only an event stream sends its head before the result exists. Asking for the head of the
    // JSON call would wait for the full bound, because its order is never answered.
    if (i == 0) {
      EXPECT_TRUE(held.head().starts_with("HTTP/1.1 200")) << held.head();
    }
    // The call is known to be at the marketplace by now, so the hang-up seen there can only follow
    // from the client's departure.
    held.leave();
    EXPECT_TRUE(market.wait_for_hangups(i + 1, HTTP_BOUND)) << "the marketplace request was abandoned";
  }
}

// A request refused on its head ends its connection: its body is never read, so it can never be
// taken for the next request, and what the client sent after it is not answered.
TEST(McpHttp, ARefusedRequestEndsItsConnectionSoItsBodyNeverBecomesTheNextRequest) {
  ScriptedServer market = marketplace();
  Listener server(market, {"--listen", "127.0.0.1:0", "--secret", std::string(SECRET)});
  // Leaves out "Connection: close" on purpose: the client is willing to go on using the
  // connection, so closing it must be the server's decision.
  const auto request = [](std::string_view secret, std::string_view body) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(secret) +
           "\r\nContent-Type: application/json\r\nAccept: " + std::string(BOTH) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  RawConnection connection(static_cast<std::uint16_t>(server.port()));
  // The refused request's body is itself a whole request, and a good one follows it.
  ASSERT_TRUE(connection.send(request("wrong", request(SECRET, HTTP_INITIALIZE)) + request(SECRET, HTTP_INITIALIZE)));
  // Takes the first answer out of the buffer, so whatever is pending afterwards would be a second
  // one. Had the server read on behind the refused head, it would have met a valid initialize
  // there, either in the body or after it.
  const std::string refused = connection.read_answer();
  EXPECT_EQ(answer_status(refused), 401) << refused;
  EXPECT_EQ(answer_header(refused, "Connection"), "close");
  EXPECT_TRUE(connection.wait_for_close());
  EXPECT_EQ(connection.pending(), "") << "nothing after the refusal was answered";
  EXPECT_TRUE(market.requests().empty());
}

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

// A 2025-03-26 session's batch is answered as one array of the answers of its requests, calls
// included; a batch of notifications alone is taken in with 202; past its bounds a batch is
// refused whole with one error and nothing in it is done.
TEST(McpHttpBatches, A2025_03_26BatchIsAnsweredWholeAndNeverDropped) {
  ScriptedServer market = marketplace();
  Listener server(market, {"--listen", "127.0.0.1:0", "--secret", std::string(SECRET)});
  auto client = server.client();
  // session_of() cannot be used because it asks for 2025-11-25; batches belong to sessions that
  // agreed on 2025-03-26.
  const auto opened = post(
      client, authorized(),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
  ASSERT_TRUE(opened);
  const std::string session = opened->get_header_value("Mcp-Session-Id");
  ASSERT_FALSE(session.empty());
  // Two requests and one notification. The notification gets no answer, which is why the array
  // checked below has 2 members, not 3.
  const std::string batch = R"([{"jsonrpc":"2.0","id":"p","method":"ping"},)" + std::string(GET_ITEM) +
                            R"(,{"jsonrpc":"2.0","method":"notifications/initialized"}])";
  // Without structuredContent, unlike the answer in a 2025-11-25 session: the result is shaped by
  // the version the session agreed on.
  const Json call_answer = test::json_of(
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"{\"id\":1,\"title\":\"Lamp\"}"}],"isError":false}})");
  const Json ping_answer = test::json_of(R"({"jsonrpc":"2.0","id":"p","result":{}})");
  struct Case {
    std::string_view name;
    std::string accept;
  };
  // A batch prefers JSON when both types are accepted, so the event form has to be forced by
  // accepting nothing else.
  for (const Case& c : {Case{"as JSON", std::string(BOTH)}, Case{"as an event", "text/event-stream"}}) {
    SCOPED_TRACE(c.name);
    const auto answered = post(client, authorized({{"Mcp-Session-Id", session}, {"Accept", c.accept}}), batch);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200) << answered->body;
    const bool event = answered->body.starts_with("event:");
    EXPECT_EQ(event, c.accept == "text/event-stream") << answered->body;
    const Json answers = event ? messages_in(answered->body).at(0) : test::json_of(answered->body);
    ASSERT_TRUE(answers.is_array()) << answered->body;
    EXPECT_EQ(answers.size(), 2u) << answered->body;
    // The answers are looked up rather than compared by position, as each carries its own id and
    // their order in the array is left open.
    EXPECT_NE(std::ranges::find(answers, ping_answer), answers.end()) << answered->body;
    EXPECT_NE(std::ranges::find(answers, call_answer), answers.end()) << answered->body;
  }
  EXPECT_EQ(market.requests().size(), 2u) << "each batch's call reached the marketplace";

  // Includes a method that does not exist. A notification cannot be answered, not even with an
  // error, so the batch is still taken in silently.
  const auto notified =
      post(client, in_session(session),
           R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","method":"x"}])");
  ASSERT_TRUE(notified);
  EXPECT_EQ(notified->status, 202);
  EXPECT_EQ(notified->body, "");

  std::string too_many = "[";
  // Runs to i <= MAX_BATCH_MEMBERS and so adds one more than allowed: with the limit of 100 named
  // in the message, that is 101 members. Every one is a valid call, so size is what gets the batch
  // refused.
  for (std::size_t i = 0; i <= mcp::MAX_BATCH_MEMBERS; ++i)
    too_many += std::string(i == 0 ? "" : ",") + std::string(GET_ITEM);
  too_many += "]";
  const auto refused = post(client, in_session(session), too_many);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  const Json refusal = test::json_of(refused->body);
  // One error object for the whole batch, not an array with an error for each member.
  EXPECT_EQ(refusal["error"]["code"], -32600) << refused->body;
  EXPECT_NE(refused->body.find("at most 100 messages"), std::string::npos) << refused->body;
  EXPECT_EQ(market.requests().size(), 2u) << "nothing in the refused batch was done";
}

// A request under the id of a call still in progress in its session is refused with -32600
// naming the id, whatever it asks: one id, one answer. Another session may use the same id.
TEST(McpHttpCalls, ARequestUnderTheIdOfACallInProgressIsRefused) {
  Arrivals arrivals;
  ScriptedServer market = held_or_quick(arrivals);
  Listener server(market, {"--listen", "127.0.0.1:0", "--secret", std::string(SECRET)});
  const auto port = static_cast<std::uint16_t>(server.port());
  auto client = server.client();
  const std::string session = session_of(client);
  RawCall running(port, session_line(session), order_call("1", 1));
  // The call must be under way before its id is used again, or the later request could be the one
  // that claims the id.
  ASSERT_TRUE(arrivals.wait_for(1));
  // A call that would succeed, a ping and a call of an unknown tool all get the same refusal,
  // which shows that the id is checked before the method or the tool is looked at.
  for (const std::string& again :
       {order_call("1", 102), std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"),
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})")}) {
    SCOPED_TRACE(again);
    const auto refused = post(client, in_session(session), again);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 200);
    EXPECT_EQ(test::json_of(refused->body),
              test::json_of(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,)"
                            R"("message":"Invalid Request: id 1 belongs to a call still in progress"}})"));
  }
  // Opens a second session just for this call. Id 1 is still in progress in the first, but ids are
  // counted per session, so the quick order is answered normally.
  const auto elsewhere = post(client, in_session(session_of(client)), order_call("1", 103));
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(elsewhere->body.find("order_id"), std::string::npos) << elsewhere->body;
  ASSERT_TRUE(post(client, in_session(session), cancellation("1")));
  ASSERT_TRUE(market.wait_for_hangups(1, HTTP_BOUND));
  // The stream's end shows that the cancelled call is finished on the server's side, so the ping
  // that follows tests a freed id and not a race.
  EXPECT_EQ(messages_in(running.rest()), std::vector<Json>{});
  // An id is blocked only while its call lasts. After the cancellation the ping that was refused
  // in the loop is answered.
  const auto freed = post(client, in_session(session), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_TRUE(freed);
  EXPECT_EQ(test::json_of(freed->body), test::json_of(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
}

}  // namespace
}  // namespace kestrova
