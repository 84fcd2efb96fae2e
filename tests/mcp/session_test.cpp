// Session: what each input line gets back, in both protocol eras, and the shape of call answers.
#include "session.hpp"
#include "test_values.hpp"

#include "guide.hpp"
#include "tool_listing.hpp"

#include <kestrova/api_error.hpp>
#include <kestrova/json.hpp>
#include <kestrova/tool_def.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova::mcp {
namespace {

// Opens a handshake session in the tests that need one; its id 0 and version 2025-11-25 are what
// the initialize_answers_its_version case expects back. The two raw literals join into one line,
// since a message may not span lines. The ~ in the delimiter matters: JSON text here can hold a
// parenthesis followed by a quote, as the unsupported-version answer does, and that would end a
// plain raw literal early.
constexpr std::string_view INITIALIZE =
    R"~({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)~"
    R"~("clientInfo":{"name":"test","version":"1"}}})~";
// A bare object member without braces or a comma, meant to stand last inside params, where
// with_meta puts it and closes the objects. Both keys are needed for a stateless request: the
// cases that leave one out expect -32602. An empty capabilities object is enough.
constexpr std::string_view META =
    R"~("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})~";
// What a stateless result carries about the server, again as a bare member. Answers are compared
// as text and written with their members in alphabetical order, so this one goes first in an
// expected result: the underscore sorts before the lower-case letters.
constexpr std::string_view SERVER_META =
    R"~("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"kestrova","version":"0.1.0"}})~";

// What a line produced, as text: "" for nothing, the compact message, or "call <name> <args>".
std::string shown(const LineOutcome& outcome) {
  // Asks the variant for one alternative after another; get_if gives null when the outcome holds
  // something else, so at most one branch is taken. Turning outcomes into text lets one table hold
  // answers, accepted calls, cancellations and silence side by side, and a mismatch prints
  // readably.
  if (const Answer* answer = std::get_if<Answer>(&outcome)) return write_json(answer->message);
  if (const ToolCall* call = std::get_if<ToolCall>(&outcome)) {
    // The id follows the arguments, so a case also proves that the call kept the request's id in
    // its own JSON type: "c" is shown with its quotes, 5 without them. The tool is dereferenced
    // here, so an accepted call must point to a tool.
    return "call " + std::string(call->tool->name) + " " + write_json(call->arguments) + " id " + write_json(call->id);
  }
  if (const Cancellation* cancellation = std::get_if<Cancellation>(&outcome)) {
    return "cancel " + write_json(cancellation->request_id);
  }
  if (const Batch* batch = std::get_if<Batch>(&outcome)) return "batch " + write_json(batch->messages);
  // Reached when the outcome is none of the four kinds above. Blank lines, stray responses and
  // notifications other than a usable cancellation end here, and their cases expect the empty
  // string.
  return "";
}

// The reader's own description of why `text` is not JSON, inside the -32700 answer.
std::string parse_error(std::string_view text) {
  // Runs the same reader on the same text, so the cases fix the code, the prefix and the null id
  // but leave the reader free to change its wording. The description is pasted in without
  // escaping, so it must hold nothing that JSON would escape.
  const auto value = read_json(text);
  // A text that turns out to be valid JSON is a mistake in the table, not in the session. The
  // failure is recorded here and the function goes on with an empty description, because error()
  // may be asked for only when there is no value.
  if (value) ADD_FAILURE() << "test text is JSON: " << text;
  const std::string describe = value ? std::string() : value.error().describe();
  return R"~({"error":{"code":-32700,"message":"Parse error: )~" + describe + R"~("},"id":null,"jsonrpc":"2.0"})~";
}

// The answer to an initialize with `id` that settled on `version`.
std::string initialized(std::string_view id, std::string_view version) {
  // The id is pasted as JSON text, so a string id would have to come with its quotes. The guide
  // goes through write_json to get the same escaping as in the answer. It is the guide for
  // ToolAccess::All, so this text fits sessions created with that access and no others.
  return R"~({"id":)~" + std::string(id) +
         R"~(,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":)~" +
         write_json(Json(agent_guide(ToolAccess::All))) + R"~(,"protocolVersion":")~" + std::string(version) +
         R"~(","serverInfo":{"name":"kestrova","version":"0.1.0"}}})~";
}

// Completes a message that was left open inside its params object. The text passed in must end
// right after the opening brace of params or after a comma: {"name":"ping", becomes
// {"name":"ping","_meta":{...}}} once the two closing braces have ended params and the message.
// Nothing checks this, and a missing comma would turn the case into a parse error.
std::string with_meta(std::string_view before_meta) {
  return std::string(before_meta) + std::string(META) + "}}";
}

// One input line and the exact text it must produce. The line and the expectation are owned
// strings because some are put together at run time by with_meta, parse_error or initialized; the
// name can be a view because it points at a literal.
struct LineCase {
  std::string_view name;
  bool initialized;  // initialize answered before the line
  std::string line;
  // In the form shown() gives, so the empty string means that the line must produce no answer at
  // all.
  std::string expected;
};

// Where an unreadable number stands decides its answer: inside params it is -32602, beside them
// -32600, both with the request's id; as the id itself it is -32700 with a null id; in a
// notification there is no answer. Columns count from one and point at the number's first
// character: {"jsonrpc":"2.0","id": is 22 characters long, so the number after it is at column 23.
// Changing such a line means counting its column again.
const std::vector<LineCase>& line_cases() {
  // Built on the first call, which happens inside the running test, so a failure that parse_error
  // records while the table is being filled is reported against that test. A namespace-level table
  // would be filled before any test had started.
  static const std::vector<LineCase> cases = {
      // Framing.
      {"blank_line", false, "", ""},
      {"white_space_line", false, " \t\r", ""},
      {"not_json", false, "nope", parse_error("nope")},
      {"unfinished_object", false, R"~({"jsonrpc":"2.0","id":1)~", parse_error(R"~({"jsonrpc":"2.0","id":1)~")},
      {"empty_batch", false, "[]",
       R"~({"error":{"code":-32600,"message":"Invalid Request: batches are not supported; send one message per line"},"id":null,"jsonrpc":"2.0"})~"},
      {"batch_of_requests", true, R"~([{"jsonrpc":"2.0","id":1,"method":"ping"}])~",
       R"~({"error":{"code":-32600,"message":"Invalid Request: batches are not supported; send one message per line"},"id":null,"jsonrpc":"2.0"})~"},
      {"scalar", false, "42",
       R"~({"error":{"code":-32600,"message":"Invalid Request: a message must be a JSON object"},"id":null,"jsonrpc":"2.0"})~"},
      {"no_jsonrpc_member", false, R"~({"id":1,"method":"ping"})~",
       R"~({"error":{"code":-32600,"message":"Invalid Request: \"jsonrpc\" must be \"2.0\""},"id":1,"jsonrpc":"2.0"})~"},
      {"old_jsonrpc_version", false, R"~({"jsonrpc":"1.0","id":"v","method":"ping"})~",
       R"~({"error":{"code":-32600,"message":"Invalid Request: \"jsonrpc\" must be \"2.0\""},"id":"v","jsonrpc":"2.0"})~"},
      {"stray_response_ignored", true, R"~({"jsonrpc":"2.0","id":1,"result":{}})~", ""},
      {"stray_error_response_ignored", false, R"~({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"no"}})~",
       ""},
      {"no_method_no_result", true, R"~({"jsonrpc":"2.0","id":1})~",
       R"~({"error":{"code":-32600,"message":"Invalid Request: \"method\" must be a string"},"id":1,"jsonrpc":"2.0"})~"},
      {"null_id", false, R"~({"jsonrpc":"2.0","id":null,"method":"ping"})~",
       R"~({"error":{"code":-32600,"message":"Invalid Request: \"id\" must be a string or an integer"},"id":null,"jsonrpc":"2.0"})~"},
      {"fractional_id", false, R"~({"jsonrpc":"2.0","id":1.5,"method":"ping"})~",
       R"~({"error":{"code":-32600,"message":"Invalid Request: \"id\" must be a string or an integer"},"id":null,"jsonrpc":"2.0"})~"},
      {"scalar_params", false, R"~({"jsonrpc":"2.0","id":1,"method":"ping","params":3})~",
       R"~({"error":{"code":-32600,"message":"Invalid Request: \"params\" must be an object or an array"},"id":1,"jsonrpc":"2.0"})~"},
      // A number too large to read costs the request, not its id.
      {"number_out_of_range_in_params", true,
       R"~({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"wallet_withdraw","arguments":{"amount":1e400}}})~",
       R"~({"error":{"code":-32602,"message":"Invalid params: number out of range at line 1 column 104"},"id":5,"jsonrpc":"2.0"})~"},
      {"number_out_of_range_beside_params", false, R"~({"jsonrpc":"2.0","id":"n","method":"ping","x":-1e999})~",
       R"~({"error":{"code":-32600,"message":"Invalid Request: number out of range at line 1 column 47"},"id":"n","jsonrpc":"2.0"})~"},
      {"number_out_of_range_as_id", false, R"~({"jsonrpc":"2.0","id":1e400,"method":"ping"})~",
       R"~({"error":{"code":-32700,"message":"Parse error: number out of range at line 1 column 23"},"id":null,"jsonrpc":"2.0"})~"},
      {"number_out_of_range_in_a_notification", false,
       R"~({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1e400}})~", ""},
      {"carriage_return_before_line_feed", false, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r",
       R"~({"id":1,"jsonrpc":"2.0","result":{}})~"},

      // Methods and notifications.
      {"unknown_method", true, R"~({"jsonrpc":"2.0","id":"u","method":"resources/list"})~",
       R"~({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":"u","jsonrpc":"2.0"})~"},
      {"unknown_method_before_initialize", false, R"~({"jsonrpc":"2.0","id":2,"method":"logging/setLevel"})~",
       R"~({"error":{"code":-32601,"message":"Method not found: logging/setLevel"},"id":2,"jsonrpc":"2.0"})~"},
      {"unknown_notification", false, R"~({"jsonrpc":"2.0","method":"nothing/here"})~", ""},
      {"cancellation", true,
       R"~({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c-1","reason":"x"}})~",
       R"~(cancel "c-1")~"},
      {"cancellation_integer_id", false,
       R"~({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})~", "cancel 7"},
      {"cancellation_without_id", true, R"~({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})~", ""},
      {"initialized_notification", false, R"~({"jsonrpc":"2.0","method":"notifications/initialized"})~", ""},
      {"tool_call_as_notification", true, R"~({"jsonrpc":"2.0","method":"tools/call","params":{"name":"ping"}})~", ""},
      {"ping_before_initialize", false, R"~({"jsonrpc":"2.0","id":7,"method":"ping"})~",
       R"~({"id":7,"jsonrpc":"2.0","result":{}})~"},
      {"ping_with_string_id", true, R"~({"jsonrpc":"2.0","id":"p-1","method":"ping","params":{}})~",
       R"~({"id":"p-1","jsonrpc":"2.0","result":{}})~"},
      {"largest_unsigned_id_echoed", false, R"~({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})~",
       R"~({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})~"},
      {"negative_id_echoed", false, R"~({"jsonrpc":"2.0","id":-3,"method":"ping"})~",
       R"~({"id":-3,"jsonrpc":"2.0","result":{}})~"},
      {"params_array", true, R"~({"jsonrpc":"2.0","id":1,"method":"tools/list","params":[]})~",
       R"~({"error":{"code":-32602,"message":"Invalid params: \"params\" must be an object"},"id":1,"jsonrpc":"2.0"})~"},

      // Handshake era.
      {"initialize_answers_its_version", false, std::string(INITIALIZE), initialized("0", "2025-11-25")},
      {"initialize_2025_06_18_echoed", false,
       R"~({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})~",
       initialized("1", "2025-06-18")},
      {"initialize_2025_03_26_echoed", false,
       R"~({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})~",
       initialized("1", "2025-03-26")},
      {"initialize_stateless_version_gets_newest_handshake", false,
       R"~({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28","capabilities":{}}})~",
       initialized("1", "2025-11-25")},
      {"initialize_other_version_gets_ours", false,
       R"~({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}}})~",
       initialized("1", "2025-11-25")},
      {"initialize_without_version", false, R"~({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})~",
       R"~({"error":{"code":-32602,"message":"Invalid params: \"protocolVersion\" must be a string"},"id":1,"jsonrpc":"2.0"})~"},
      {"list_before_initialize", false, R"~({"jsonrpc":"2.0","id":3,"method":"tools/list"})~",
       R"~({"error":{"code":-32600,"message":"Invalid Request: not initialized; send initialize first (protocol 2025-11-25), or carry io.modelcontextprotocol/protocolVersion and io.modelcontextprotocol/clientCapabilities in params._meta (protocol 2026-07-28)"},"id":3,"jsonrpc":"2.0"})~"},
      {"call_before_initialize_with_progress_meta", false,
       R"~({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"ping","_meta":{"progressToken":1}}})~",
       R"~({"error":{"code":-32600,"message":"Invalid Request: not initialized; send initialize first (protocol 2025-11-25), or carry io.modelcontextprotocol/protocolVersion and io.modelcontextprotocol/clientCapabilities in params._meta (protocol 2026-07-28)"},"id":3,"jsonrpc":"2.0"})~"},
      {"call_unknown_tool", true,
       R"~({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope","arguments":{}}})~",
       R"~({"error":{"code":-32602,"message":"Unknown tool: nope"},"id":4,"jsonrpc":"2.0"})~"},
      {"call_subcommand_name", true,
       R"~({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get-order"}})~",
       R"~({"error":{"code":-32602,"message":"Unknown tool: get-order; did you mean get_order, place_order or pay_order?"},"id":4,"jsonrpc":"2.0"})~"},
      {"call_unknown_tool_sharing_a_word", true,
       R"~({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"buy_item"}})~",
       R"~({"error":{"code":-32602,"message":"Unknown tool: buy_item; did you mean publish_item, update_item or get_item?"},"id":4,"jsonrpc":"2.0"})~"},
      {"call_without_name", true, R"~({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{}}})~",
       R"~({"error":{"code":-32602,"message":"Invalid params: \"name\" must be a string"},"id":4,"jsonrpc":"2.0"})~"},
      {"call_arguments_array", true,
       R"~({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_order","arguments":[42]}})~",
       R"~({"error":{"code":-32602,"message":"Invalid params: \"arguments\" must be an object"},"id":4,"jsonrpc":"2.0"})~"},
      {"call_arguments_null", true,
       R"~({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_order","arguments":null}})~",
       R"~({"error":{"code":-32602,"message":"Invalid params: \"arguments\" must be an object"},"id":4,"jsonrpc":"2.0"})~"},
      {"call_accepted", true,
       R"~({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"get_order","arguments":{"order_id":42}}})~",
       R"~(call get_order {"order_id":42} id "c")~"},
      {"call_without_arguments_gets_empty_object", true,
       R"~({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"ping"}})~", R"~(call ping {} id 5)~"},
      {"handshake_ignores_stateless_meta", true,
       with_meta(R"~({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"ping",)~"),
       R"~(call ping {} id 5)~"},

      // Stateless era.
      {"discover", false, with_meta(R"~({"jsonrpc":"2.0","id":"d1","method":"server/discover","params":{)~"),
       R"~({"id":"d1","jsonrpc":"2.0","result":{)~" + std::string(SERVER_META) +
           R"~(,"cacheScope":"public","capabilities":{"tools":{}},"instructions":)~" +
           write_json(Json(agent_guide(ToolAccess::All))) +
           R"~(,"resultType":"complete","supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26"],"ttlMs":3600000}})~"},
      {"discover_without_meta", false, R"~({"jsonrpc":"2.0","id":1,"method":"server/discover"})~",
       R"~({"error":{"code":-32602,"message":"Invalid params: params._meta must carry io.modelcontextprotocol/protocolVersion and io.modelcontextprotocol/clientCapabilities"},"id":1,"jsonrpc":"2.0"})~"},
      {"stateless_without_capabilities", false,
       R"~({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})~",
       R"~({"error":{"code":-32602,"message":"Invalid params: params._meta must carry an object io.modelcontextprotocol/clientCapabilities"},"id":1,"jsonrpc":"2.0"})~"},
      {"stateless_without_version", false,
       R"~({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/clientCapabilities":{}}}})~",
       R"~({"error":{"code":-32602,"message":"Invalid params: params._meta must carry a string io.modelcontextprotocol/protocolVersion"},"id":1,"jsonrpc":"2.0"})~"},
      {"stateless_unsupported_version", false,
       R"~({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2030-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})~",
       R"~({"error":{"code":-32022,"data":{"requested":"2030-01-01","supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26"]},"message":"Unsupported protocol version: 2030-01-01 (supported: 2026-07-28 in params._meta; 2025-11-25, 2025-06-18 and 2025-03-26 open with initialize)"},"id":1,"jsonrpc":"2.0"})~"},
      {"stateless_ping_is_no_method", false, with_meta(R"~({"jsonrpc":"2.0","id":1,"method":"ping","params":{)~"),
       R"~({"error":{"code":-32601,"message":"Method not found: ping (not a method of protocol 2026-07-28)"},"id":1,"jsonrpc":"2.0"})~"},
      {"stateless_initialize_is_no_method", false,
       with_meta(R"~({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)~"),
       R"~({"error":{"code":-32601,"message":"Method not found: initialize (not a method of protocol 2026-07-28)"},"id":1,"jsonrpc":"2.0"})~"},
      {"stateless_list_with_cursor", false,
       with_meta(R"~({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"abc",)~"),
       R"~({"error":{"code":-32602,"message":"Invalid params: unknown cursor (the tool list has one page)"},"id":1,"jsonrpc":"2.0"})~"},
      {"stateless_call_accepted", false,
       with_meta(R"~({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"get_wallet",)~"),
       R"~(call get_wallet {} id 9)~"},
      {"stateless_call_unknown_tool", false,
       with_meta(R"~({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"Ping",)~"),
       R"~({"error":{"code":-32602,"message":"Unknown tool: Ping; did you mean ping?"},"id":9,"jsonrpc":"2.0"})~"},
  };
  return cases;
}

// Gives every case a session of its own, so the order of the table does not matter and an
// initialize in one case cannot open the session for the next. To cover a new kind of line, add a
// row rather than a test, unless the line depends on earlier ones.
TEST(McpSessionLine, AnswersEachKindOfLine) {
  for (const LineCase& c : line_cases()) {
    // Puts the case's name into any failure below, since all rows fail at the same source line.
    SCOPED_TRACE(c.name);
    Session session(ToolAccess::All);
    if (c.initialized) {
      // A row that expects an opened session means nothing without one, so a failure here ends the
      // whole test. The comparison below uses EXPECT instead, which lets the remaining rows run
      // after a mismatch.
      ASSERT_TRUE(std::holds_alternative<Answer>(session.on_line(INITIALIZE)));
    }
    EXPECT_EQ(shown(session.on_line(c.line)), c.expected);
  }
}

// Uses one session for both calls, and the order is the point: the stateless call comes before any
// initialize and must be accepted on the strength of its _meta alone, and it must not open the
// session or settle its version. The plain call works because of the initialize in between and
// takes the version agreed there.
TEST(McpSessionLine, StatelessCallKeepsItsEraAndHandshakeCallsKeepTheirs) {
  Session session(ToolAccess::All);
  const LineOutcome stateless =
      session.on_line(with_meta(R"~({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ping",)~"));
  // std::get throws when the variant holds another alternative, so the kind is asserted before the
  // version is read. The same pairing is used further down.
  ASSERT_TRUE(std::holds_alternative<ToolCall>(stateless));
  EXPECT_EQ(std::get<ToolCall>(stateless).version, Version::Stateless_2026_07_28);

  ASSERT_TRUE(std::holds_alternative<Answer>(session.on_line(INITIALIZE)));
  const LineOutcome handshake =
      session.on_line(R"~({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ping"}})~");
  ASSERT_TRUE(std::holds_alternative<ToolCall>(handshake));
  EXPECT_EQ(std::get<ToolCall>(handshake).version, Version::Handshake_2025_11_25);
}

// The tools a client is offered, as it learns them: tools/list on a fresh session, stateless, so
// no handshake comes first.
Json listed_tools(ToolAccess access) {
  Session session(access);
  const LineOutcome outcome =
      session.on_line(with_meta(R"~({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)~"));
  const Answer* answer = std::get_if<Answer>(&outcome);
  // A refusal is an Answer too, so holding one is not enough: it must carry a result. The null
  // test has to come first because the second half reads through the pointer.
  if (answer == nullptr || !answer->message.contains("result")) {
    // ASSERT macros return without a value and so cannot be used in a function that returns Json.
    // The failure is recorded by hand, and the empty array lets the caller go on to fail its own
    // size or name check instead of throwing.
    ADD_FAILURE() << "no tool list: " << shown(outcome);
    return Json::array();
  }
  // The pointer leads into the local outcome, so the list must leave as a copy; returning by value
  // makes that copy before the outcome is destroyed.
  return answer->message.at("result").at("tools");
}

// The entries a list under `access` holds: the offered registry tools in order, as hosts see them.
Json offered_entries(ToolAccess access) {
  // Derives the expected list from the registry, so it follows when a tool is added or reworded.
  // It therefore cannot notice a tool that is filed under the wrong access; the read-only test
  // guards against that with its written-out names.
  Json entries = Json::array();
  for (const ToolDef& def : tool_registry()) {
    if (is_offered(def, access)) entries.push_back(tool_entry(def));
  }
  return entries;
}

// Ties what a client sees to the registry itself, position by position, so a reordered list fails
// even if it holds the same tools. With ToolAccess::All nothing is filtered out, which is why the
// two sizes must be equal.
TEST(McpSessionList, OffersTheRegistryInOrderWithItsSchemasUnchanged) {
  const std::vector<ToolDef> registry = tool_registry();
  // The count is written out on purpose: adding or removing a tool has to be confirmed here,
  // whereas the comparison with the registry below would pass unnoticed.
  ASSERT_EQ(registry.size(), 20u);
  const Json tools = listed_tools(ToolAccess::All);
  // Must stop the test on a mismatch, since the loop indexes both lists with the registry's size.
  ASSERT_EQ(tools.size(), registry.size());
  for (std::size_t i = 0; i < registry.size(); ++i) {
    SCOPED_TRACE(registry[i].name);
    const Json& entry = tools[i];
    EXPECT_EQ(entry["name"], std::string(registry[i].name));
    EXPECT_EQ(entry["description"], std::string(registry[i].description));
    // Compares the compact text of the schemas, so a failure shows both in full and a difference
    // in how a value is written counts as well.
    EXPECT_EQ(write_json(entry["inputSchema"]), write_json(registry[i].input_schema));
  }
}

// Checks the restriction from both sides: what the list leaves out must also be refused when it is
// called by name, and what the list offers must still be accepted. Hiding a tool from the list
// would not stop a client that already knows its name.
TEST(McpSessionList, ReadOnlyOffersTiersZeroAndOneAndRefusesTheRest) {
  Session session(ToolAccess::ReadOnly);
  std::vector<std::string> names;
  for (const Json& entry : listed_tools(ToolAccess::ReadOnly)) names.push_back(entry["name"].get<std::string>());
  // These names are written out instead of derived, so moving a tool into or out of the read-only
  // set fails here until the list is changed deliberately. Their order is part of the check.
  EXPECT_EQ(names, (std::vector<std::string>{"ping", "search_items", "get_item", "list_categories", "get_order",
                                             "get_wallet", "list_conversations", "get_messages"}));

  // The calls below carry no _meta, so without this handshake both would be refused as not
  // initialized and the access rule would not be reached.
  ASSERT_TRUE(std::holds_alternative<Answer>(session.on_line(INITIALIZE)));
  // pay_order is a real tool, but here it gets the same -32602 as a name that does not exist. The
  // reason in parentheses tells the agent that the server's mode is the cause, not a misspelling.
  EXPECT_EQ(
      shown(session.on_line(
          R"~({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pay_order","arguments":{"order_id":1}}})~")),
      R"~({"error":{"code":-32602,"message":"Unknown tool: pay_order (this server is read-only: it offers only the tools that read)"},"id":1,"jsonrpc":"2.0"})~");
  EXPECT_EQ(
      shown(session.on_line(
          R"~({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_order","arguments":{"order_id":1}}})~")),
      R"~(call get_order {"order_id":1} id 2)~");
}

// Asks one session for the list in both eras. The stateless request goes first because, once
// initialize has been answered, _meta no longer makes a call stateless, as the version test shows.
TEST(McpSessionList, EachEraHasItsListShape) {
  Session session(ToolAccess::ReadOnly);
  // std::get throws if the outcome is not an Answer, and googletest reports that as a failure. The
  // message is stored in an object of its own, so it outlives the temporary outcome it came from.
  const Json stateless =
      std::get<Answer>(session.on_line(with_meta(R"~({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)~")))
          .message;
  // A refusal has no result member, and the lines below read straight into it, so the test stops
  // here and prints what came back.
  ASSERT_TRUE(stateless.contains("result")) << write_json(stateless);
  EXPECT_EQ(stateless["result"]["resultType"], "complete");
  EXPECT_EQ(stateless["result"]["ttlMs"], 3600000);
  EXPECT_EQ(stateless["result"]["cacheScope"], "public");
  EXPECT_EQ(stateless["result"]["_meta"],
            test::json_of(R"~({"io.modelcontextprotocol/serverInfo":{"name":"kestrova","version":"0.1.0"}})~"));
  EXPECT_EQ(stateless["result"]["tools"], offered_entries(ToolAccess::ReadOnly));

  ASSERT_TRUE(std::holds_alternative<Answer>(session.on_line(INITIALIZE)));
  const Json handshake =
      std::get<Answer>(session.on_line(R"~({"jsonrpc":"2.0","id":2,"method":"tools/list"})~")).message;
  Json expected = Json::object();
  expected["tools"] = offered_entries(ToolAccess::ReadOnly);
  // Compares the whole result object, so the handshake list must hold its tools and nothing else:
  // a resultType, ttlMs, cacheScope or _meta that slipped over from the stateless shape would fail
  // here.
  EXPECT_EQ(handshake["result"], expected);
}

struct VersionCase {
  std::string_view requested;
  Version version;
  // One flag for two differences that go together: whether listed tools have a title and whether
  // call results have structuredContent. A revision that had one without the other would need two
  // flags.
  bool titles_and_structure;
};

// Each handshake revision is answered in its own shapes: tool titles and structured content
// arrived with 2025-06-18.
TEST(McpSessionVersions, EachHandshakeRevisionGetsItsShapes) {
  // Covers the revisions that initialize can settle on. A new handshake revision needs a row here
  // as well as its own echo case in the line table.
  const std::vector<VersionCase> cases = {
      {"2025-11-25", Version::Handshake_2025_11_25, true},
      {"2025-06-18", Version::Handshake_2025_06_18, true},
      {"2025-03-26", Version::Handshake_2025_03_26, false},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.requested);
    Session session(ToolAccess::All);
    const Json answer =
        std::get<Answer>(
            session.on_line(R"~({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")~" +
                            std::string(c.requested) + R"~(","capabilities":{}}})~"))
            .message;
    EXPECT_EQ(answer["result"]["protocolVersion"], c.requested);

    const Json list = std::get<Answer>(session.on_line(R"~({"jsonrpc":"2.0","id":1,"method":"tools/list"})~")).message;
    // Besides checking the count, this keeps the loop below from passing merely because the list
    // was empty.
    ASSERT_EQ(list["result"]["tools"].size(), tool_registry().size());
    for (const Json& tool : list["result"]["tools"]) {
      EXPECT_EQ(tool.contains("title"), c.titles_and_structure) << write_json(tool);
      EXPECT_TRUE(tool.contains("annotations"));
    }

    // The call deliberately carries the stateless _meta although the session was opened by
    // initialize. The open session wins: the call must be stamped with the agreed revision and not
    // with the 2026-07-28 that its _meta states.
    const LineOutcome call =
        session.on_line(with_meta(R"~({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_wallet",)~"));
    ASSERT_TRUE(std::holds_alternative<ToolCall>(call));
    EXPECT_EQ(std::get<ToolCall>(call).version, c.version);
    // call_response is static and sees no session, so the version stored in the call is all it has
    // to choose the answer's shape by. That is why the version has to be right when the line is
    // accepted.
    const Json result =
        Session::call_response(std::get<ToolCall>(call), test::json_of(R"~({"balance":"1.00"})~"))["result"];
    EXPECT_EQ(result.contains("structuredContent"), c.titles_and_structure) << write_json(result);
    // The text block holds the result as compact JSON in all three revisions. For 2025-03-26 it is
    // the sole copy, because structuredContent is left out there.
    EXPECT_EQ(result["content"][0]["text"], R"~({"balance":"1.00"})~");
    EXPECT_FALSE(result.contains("resultType"));
  }
}

// Batches belong to 2025-03-26: taken apart there, one member at a time; refused otherwise.
TEST(McpSessionVersions, OnlyA2025_03_26SessionTakesBatches) {
  // One request and one notification, so a session that took the batch as a single message could
  // not give a sensible answer.
  const std::string batch = R"~([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"x"}])~";
  Session old_session(ToolAccess::All);
  ASSERT_TRUE(std::holds_alternative<Answer>(old_session.on_line(
      R"~({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})~")));
  // The batch comes back unopened, with its members as they were sent. Answering them is a
  // separate step through on_batch_member, so the ping inside it has no answer yet.
  EXPECT_EQ(shown(old_session.on_line(batch)), "batch " + write_json(test::json_of(batch)));
  // Even a session that takes batches refuses an empty one, and with a different message from the
  // sessions that take none.
  EXPECT_EQ(shown(old_session.on_line("[]")),
            R"~({"error":{"code":-32600,"message":"Invalid Request: an empty batch"},"id":null,"jsonrpc":"2.0"})~");
  // Hands the batch in as if it were a member of another. A member has already been parsed, so it
  // goes through classify and not through the line reader. Nesting is refused here, which keeps
  // the work at one level.
  EXPECT_EQ(
      shown(old_session.on_batch_member(classify(test::json_of(batch)))),
      R"~({"error":{"code":-32600,"message":"Invalid Request: a batch inside a batch"},"id":null,"jsonrpc":"2.0"})~");
  EXPECT_EQ(
      shown(old_session.on_batch_member(classify(test::json_of(R"~({"jsonrpc":"2.0","id":1,"method":"ping"})~")))),
      R"~({"id":1,"jsonrpc":"2.0","result":{}})~");

  Session session(ToolAccess::All);
  ASSERT_TRUE(std::holds_alternative<Answer>(session.on_line(INITIALIZE)));
  EXPECT_EQ(
      shown(session.on_line(batch)),
      R"~({"error":{"code":-32600,"message":"Invalid Request: batches are not supported; send one message per line"},"id":null,"jsonrpc":"2.0"})~");
}

// A batch costs memory and answers by its members, so it is bounded by count and by length, and
// refused whole with one error past either bound; the longest is refused before it is read.
TEST(McpSessionVersions, ABatchPastItsBoundsIsRefusedWithOneError) {
  // Checks both sides of the count limit and then the length limit. The session must be opened
  // with 2025-03-26, because under a later revision these lines would be refused for being batches
  // before either bound mattered.
  Session session(ToolAccess::All);
  ASSERT_TRUE(std::holds_alternative<Answer>(session.on_line(
      R"~({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}}})~")));
  // Writes the same member the given number of times with commas between: two members "1" give
  // [1,1]. A batch of n one-character members is 2n + 1 bytes long, which the length check below
  // relies on.
  const auto batch_of = [](std::size_t members, std::string_view member) {
    std::string text = "[";
    for (std::size_t i = 0; i < members; ++i) text += std::string(i == 0 ? "" : ",") + std::string(member);
    return text + "]";
  };
  // A ping without an id is a notification, but the count limit is on messages of any kind, so it
  // serves to fill a batch.
  const std::string ping = R"~({"jsonrpc":"2.0","method":"ping"})~";
  EXPECT_TRUE(std::holds_alternative<Batch>(session.on_line(batch_of(MAX_BATCH_MEMBERS, ping))));
  EXPECT_EQ(
      shown(session.on_line(batch_of(MAX_BATCH_MEMBERS + 1, ping))),
      R"~({"error":{"code":-32600,"message":"Invalid Request: a batch may hold at most 100 messages, this one holds 101; nothing in it was done"},"id":null,"jsonrpc":"2.0"})~");
  // Half the limit plus one gives the smallest round figure that is surely too long: with the
  // 1048576 bytes named in the refusal that is 524289 members, and 2 * 524289 + 1 = 1048579 bytes.
  // It breaks the count limit too, yet the length is what gets reported, since the members were
  // not read and so could not be counted.
  const Message too_long = read_message(batch_of(MAX_BATCH_BYTES / 2 + 1, "1"));
  EXPECT_EQ(too_long.kind, Kind::Batch);
  // The message still counts as a batch, but its member list stays empty. Code that handles a
  // batch must therefore not take an empty list as proof that the client sent [].
  EXPECT_TRUE(too_long.batch.empty()) << "not read";
  // The refusal is left to on_message, so reading a message and deciding about it stay separate
  // steps, and the oversized text is not needed again.
  EXPECT_EQ(
      shown(session.on_message(too_long)),
      R"~({"error":{"code":-32600,"message":"Invalid Request: a batch may be at most 1048576 bytes long; nothing in it was done"},"id":null,"jsonrpc":"2.0"})~");
}

// What the session decided travels beside each answer, so no transport reads the answer back.
TEST(McpSessionLine, AnAnswerSaysWhetherItIsAnErrorAndWhetherItOpenedASession) {
  // Walks one session through a refusal, its opening, an unknown method and a success. The first
  // refusal must leave the session usable, and opens_session must be true for the initialize
  // alone, not for later answers in the session it opened.
  Session session(ToolAccess::All);
  const LineOutcome early = session.on_line(R"~({"jsonrpc":"2.0","id":1,"method":"tools/list"})~");
  ASSERT_TRUE(std::holds_alternative<Answer>(early));
  // The error code is optional: a success holds nullopt and not zero, so test whether it is set
  // before treating an answer as a failure.
  EXPECT_EQ(std::get<Answer>(early).error, -32600);
  EXPECT_FALSE(std::get<Answer>(early).opens_session);
  const LineOutcome opened = session.on_line(INITIALIZE);
  ASSERT_TRUE(std::holds_alternative<Answer>(opened));
  EXPECT_EQ(std::get<Answer>(opened).error, std::nullopt);
  EXPECT_TRUE(std::get<Answer>(opened).opens_session);
  const LineOutcome unknown = session.on_line(R"~({"jsonrpc":"2.0","id":2,"method":"nope"})~");
  ASSERT_TRUE(std::holds_alternative<Answer>(unknown));
  EXPECT_EQ(std::get<Answer>(unknown).error, -32601);
  EXPECT_FALSE(std::get<Answer>(unknown).opens_session);
  const LineOutcome pinged = session.on_line(R"~({"jsonrpc":"2.0","id":3,"method":"ping"})~");
  ASSERT_TRUE(std::holds_alternative<Answer>(pinged));
  EXPECT_EQ(std::get<Answer>(pinged).error, std::nullopt);
  EXPECT_FALSE(std::get<Answer>(pinged).opens_session);
  // A line that cannot be read gets its refusal from read_message, before any session is involved,
  // with the code already set beside the message.
  EXPECT_EQ(read_message("{").refusal.error, -32700);
}

// What a transport routes on: each message's kind, era, method, id and the names a stateless
// request states in its _meta and params, read once from the message itself.
TEST(McpSessionClassify, ReadsKindEraMethodAndIdOnce) {
  // States what is expected of one message without a session, since reading is independent of
  // whether initialize has happened.
  struct Case {
    std::string_view name;
    std::string text;
    Kind kind;
    Era era;
    std::string method;
    std::string id;  // compact JSON, "" for none
    // Empty when the message states no version, as server/discover without _meta does; that
    // message is still stateless, so the era cannot be told from this field.
    std::optional<std::string> stated_version;
    std::optional<std::string> tool;
  };
  // The method can settle the era by itself: server/discover is stateless even without _meta,
  // while a _meta holding just a progressToken leaves a request in the handshake era. A stateless
  // initialize is read as an ordinary request; that it is no method there is for the session to
  // say. A message without a method is malformed and shows no id here, although its refusal still
  // echoes the id.
  const std::vector<Case> cases = {
      {"blank", " \r\n", Kind::Blank, Era::Handshake, "", "", {}, {}},
      {"not_json", "{", Kind::Malformed, Era::Handshake, "", "", {}, {}},
      {"no_method", R"~({"jsonrpc":"2.0","id":1})~", Kind::Malformed, Era::Handshake, "", "", {}, {}},
      {"response",
       R"~({"jsonrpc":"2.0","id":"s1","result":{}})~",
       Kind::Response,
       Era::Handshake,
       "",
       R"~("s1")~",
       {},
       {}},
      {"batch", "[]", Kind::Batch, Era::Handshake, "", "", {}, {}},
      {"notification",
       R"~({"jsonrpc":"2.0","method":"notifications/initialized"})~",
       Kind::Notification,
       Era::Handshake,
       "notifications/initialized",
       "",
       {},
       {}},
      {"handshake_call",
       R"~({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ping"}})~",
       Kind::Request,
       Era::Handshake,
       "tools/call",
       "2",
       {},
       "ping"},
      {"progress_meta_is_no_era",
       R"~({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":{"progressToken":1}}})~",
       Kind::Request,
       Era::Handshake,
       "tools/list",
       "2",
       {},
       {}},
      {"stateless_call", with_meta(R"~({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"get_item",)~"),
       Kind::Request, Era::Stateless, "tools/call", R"~("c")~", "2026-07-28", "get_item"},
      {"stateless_initialize",
       with_meta(R"~({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)~"),
       Kind::Request,
       Era::Stateless,
       "initialize",
       "1",
       "2026-07-28",
       {}},
      {"discover_without_meta",
       R"~({"jsonrpc":"2.0","id":1,"method":"server/discover"})~",
       Kind::Request,
       Era::Stateless,
       "server/discover",
       "1",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Message message = read_message(c.text);
    EXPECT_EQ(message.kind, c.kind);
    EXPECT_EQ(message.era, c.era);
    EXPECT_EQ(message.method, c.method);
    // The id is written as JSON text so that the string "c" and the number 2 stay distinguishable;
    // a missing id becomes the empty string, which no JSON value is written as.
    EXPECT_EQ(message.id ? write_json(*message.id) : "", c.id);
    EXPECT_EQ(message.stated_version, c.stated_version);
    EXPECT_EQ(message.tool, c.tool);
    // Compares two booleans, so it checks both directions: a malformed message must come with a
    // ready error, and any other kind must come without one. An empty batch falls under the
    // second, because whether it is refused, and in which words, depends on the session.
    EXPECT_EQ(message.kind == Kind::Malformed, message.refusal.message.contains("error"))
        << write_json(message.refusal.message);
  }
}

// Every list of versions comes from the one table, newest first.
TEST(McpSessionVersions, ListsComeFromOneTable) {
  // Without an era the names of both eras are listed. The separator passed here also stands before
  // the last name; left out, as in the next line, the last name is joined with "and" to suit a
  // sentence.
  EXPECT_EQ(version_names(std::nullopt, ", "), "2026-07-28, 2025-11-25, 2025-06-18, 2025-03-26");
  EXPECT_EQ(version_names(Era::Handshake), "2025-11-25, 2025-06-18 and 2025-03-26");
  EXPECT_EQ(version_named("2025-06-18", Era::Handshake), Version::Handshake_2025_06_18);
  // The era limits the search: a version that exists but belongs to the other era is not found.
  // This is what lets initialize answer a request for 2026-07-28 with the newest handshake version
  // instead of accepting it.
  EXPECT_EQ(version_named("2026-07-28", Era::Handshake), std::nullopt);
  EXPECT_EQ(version_named("2026-07-28", Era::Stateless), Version::Stateless_2026_07_28);
}

struct ArgumentCase {
  std::string_view name;
  std::string_view tool;
  // Kept as raw text and pasted into the line, not built as a Json value, because a parsed object
  // could not hold what some cases are about: a repeated member, or a number spelled 3e1.
  std::string arguments;
  std::string expected;  // "call <name> <args>" or the refusal's message
};

// The tool's parameters decide before anything is sent: a refusal is a tool result naming every
// fault; what they allow reaches the handler in the handler's terms.
TEST(McpSessionArguments, TheArgumentCheckDecidesBeforeTheCallIsQueued) {
  // Accepted numbers arrive normalised where the parameter is an integer: 32.0 becomes 32 and 3e1
  // becomes 30, while max_price keeps its 12.0. A refusal collects its faults, joined by
  // semicolons. The last row's text runs past the end of the arguments to give params a second
  // name, which shows that repetition is refused inside the arguments but tolerated outside them.
  const std::vector<ArgumentCase> cases = {
      {"string_quantity", "place_order", R"~({"item_id":27,"quantity":"3"})~",
       R"~(Invalid arguments: quantity: expected an integer, got the string "3")~"},
      {"limit_above_maximum", "search_items", R"~({"limit":101})~",
       "Invalid arguments: limit: expected an integer at most 100, got the number 101"},
      {"several_at_once", "search_items", R"~({"query":"phone","sort":"oldest"})~",
       R"~(Invalid arguments: unexpected argument 'query'; did you mean 'q'?; sort: expected one of "newest", "price_asc" or "price_desc", got the string "oldest")~"},
      {"repeated_member", "place_order", R"~({"item_id":27,"quantity":1,"quantity":500})~",
       "Invalid arguments: argument 'quantity' given more than once"},
      {"repeated_inside_an_argument", "deliver_credential",
       R"~({"order_id":1,"credential":{"api_key":"a","api_key":"b"}})~",
       "Invalid arguments: 'credential.api_key' given more than once"},
      {"unlisted_argument_refused", "get_item", R"~({"item_id":1,"note":"x"})~",
       "Invalid arguments: unexpected argument 'note'; the only argument is item_id"},
      {"integral_float_is_an_integer", "get_item", R"~({"item_id":32.0})~", R"~(call get_item {"item_id":32} id 1)~"},
      {"exponent_integer", "place_order", R"~({"item_id":3e1,"quantity":1})~",
       R"~(call place_order {"item_id":30,"quantity":1} id 1)~"},
      {"number_stays_a_number", "search_items", R"~({"max_price":12.0,"limit":20})~",
       R"~(call search_items {"limit":20,"max_price":12.0} id 1)~"},
      {"repeated_key_outside_the_arguments_is_kept_last", "get_item", R"~({"item_id":5},"name":"get_item")~",
       R"~(call get_item {"item_id":5} id 1)~"},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(ToolAccess::All);
    // The stateless form saves an initialize per case. The comma after the arguments is needed
    // because with_meta appends the _meta member directly behind it.
    const LineOutcome outcome =
        session.on_line(with_meta(R"~({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")~" +
                                  std::string(c.tool) + R"~(","arguments":)~" + c.arguments + ","));
    // The expectation itself says which outcome is due: text starting with "call " is an accepted
    // call, anything else is the message of a refusal.
    if (c.expected.starts_with("call ")) {
      EXPECT_EQ(shown(outcome), c.expected);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Answer>(outcome)) << shown(outcome);
    const Json& result = std::get<Answer>(outcome).message["result"];
    // Bad arguments are answered with a tool result marked as an error, not with a JSON-RPC error
    // like an unknown tool name. The agent that made the call then sees the reason and can correct
    // it.
    EXPECT_EQ(result["isError"], true);
    // Compares the whole object, so a refusal holds the code and the message and nothing more.
    EXPECT_EQ(result["structuredContent"], Json::object({{"error", "INVALID_ARGS"}, {"message", c.expected}}));
  }
}

struct AnswerCase {
  std::string_view name;
  Version version;
  // Either the handler's value or the ApiError it failed with; both go through the same
  // call_response.
  Result<Json> result;
  std::string expected;
};

TEST(McpSessionCallResponse, ShapesResultsAndErrorsForEachEra) {
  const std::string meta = std::string(SERVER_META);
  // Under the handshake version a result that is not an object is wrapped as {"result": ...} in
  // structuredContent, while the stateless era passes an array as it is. The text block holds the
  // unwrapped value in both. Since that text is JSON inside a JSON string, it is escaped twice: a
  // line break in an error message appears as \\n there and as \n in structuredContent, so the
  // answer stays on one line.
  const std::vector<AnswerCase> cases = {
      {"handshake_object", Version::Handshake_2025_11_25, test::json_of(R"~({"order_id":42,"state":"paid"})~"),
       R"~({"id":"x","jsonrpc":"2.0","result":{"content":[{"text":"{\"order_id\":42,\"state\":\"paid\"}","type":"text"}],"isError":false,"structuredContent":{"order_id":42,"state":"paid"}}})~"},
      {"handshake_array_wrapped", Version::Handshake_2025_11_25, test::json_of(R"~([{"id":1},{"id":2}])~"),
       R"~({"id":"x","jsonrpc":"2.0","result":{"content":[{"text":"[{\"id\":1},{\"id\":2}]","type":"text"}],"isError":false,"structuredContent":{"result":[{"id":1},{"id":2}]}}})~"},
      {"handshake_string_wrapped", Version::Handshake_2025_11_25, Json("pong"),
       R"~({"id":"x","jsonrpc":"2.0","result":{"content":[{"text":"\"pong\"","type":"text"}],"isError":false,"structuredContent":{"result":"pong"}}})~"},
      {"stateless_array_as_is", Version::Stateless_2026_07_28, test::json_of(R"~([1,2.5])~"),
       R"~({"id":"x","jsonrpc":"2.0","result":{)~" + meta +
           R"~(,"content":[{"text":"[1,2.5]","type":"text"}],"isError":false,"resultType":"complete","structuredContent":[1,2.5]}})~"},
      {"handshake_error_envelope", Version::Handshake_2025_11_25,
       std::unexpected(ApiError(ErrorKind::OrderNotFound, "Order not found")),
       R"~({"id":"x","jsonrpc":"2.0","result":{"content":[{"text":"{\"error\":\"ORDER_NOT_FOUND\",\"message\":\"Order not found\"}","type":"text"}],"isError":true,"structuredContent":{"error":"ORDER_NOT_FOUND","message":"Order not found"}}})~"},
      {"stateless_error_with_line_break", Version::Stateless_2026_07_28,
       std::unexpected(ApiError::invalid_args("price \"x\"\nbad")),
       R"~({"id":"x","jsonrpc":"2.0","result":{)~" + meta +
           R"~(,"content":[{"text":"{\"error\":\"INVALID_ARGS\",\"message\":\"Invalid arguments: price \\\"x\\\"\\nbad\"}","type":"text"}],"isError":true,"resultType":"complete","structuredContent":{"error":"INVALID_ARGS","message":"Invalid arguments: price \"x\"\nbad"}}})~"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The call is built by hand, so no session is needed. get_order is a tool that reads, which
    // matters for the error rows: a failed change could get extra members that the next test is
    // about.
    const ToolCall call{Json("x"), find_tool("get_order"), Json::object(), c.version};
    EXPECT_EQ(write_json(Session::call_response(call, c.result)), c.expected);
  }
}

struct OutcomeCase {
  std::string_view name;
  std::string_view tool;
  std::string_view arguments;
  // For platform errors it also carries whether the request was delivered, which together with the
  // tool decides what the answer says.
  ApiError error;
  std::string structured;  // the compact structured content, which the text repeats
};

// A failed call of a tool that changes something says what became of its request, first in its
// message (an agent that reads only the message must not pay twice): unknown, with the reading
// call to check with and not to repeat it first, or not sent, safe to repeat. Reads, and answers
// the marketplace decided, get the envelope alone.
TEST(McpSessionCallResponse, AFailedChangeSaysWhatBecameOfItsRequest) {
  // The two plain members without their braces, so the row that expects the envelope alone can add
  // them.
  const std::string platform = R"~("error":"SERVER_ERROR","message":"Platform error. Please retry later")~";
  // The same undelivered-or-not error reads differently by tool: with Delivery::Unknown, pay_order
  // gets a warning and a tool to check with, place_order gets a null check_with because nothing
  // can show the outcome, and get_order gets the plain envelope since repeating a read does no
  // harm. NotSent has no check_with member at all. An error decided by the marketplace keeps its
  // own message even for pay_order.
  const std::vector<OutcomeCase> cases = {
      {"payment_cut_short", "pay_order", R"~({"order_id":2})~", ApiError::platform_error(Delivery::Unknown),
       R"~({"advice":"The marketplace may have carried out this call although no complete answer came back. Do not repeat it before get_order shows whether it took effect.","check_with":"get_order",)~"
       R"~("error":"SERVER_ERROR","message":"The payment may have gone through: check get_order(order_id=2) before repeating it","outcome":"unknown"})~"},
      {"message_cut_short", "send_message", R"~({"conversation_id":3,"content":"hi"})~",
       ApiError::platform_error(Delivery::Unknown),
       R"~({"advice":"The marketplace may have carried out this call although no complete answer came back. Do not repeat it before get_messages shows whether it took effect.","check_with":"get_messages",)~"
       R"~("error":"SERVER_ERROR","message":"The message may have gone through: check get_messages(conversation_id=3) before repeating it","outcome":"unknown"})~"},
      {"order_without_a_reading_tool", "place_order", R"~({"item_id":5})~", ApiError::platform_error(Delivery::Unknown),
       R"~({"advice":"The marketplace may have carried out this call although no complete answer came back, and no reading tool shows whether it did. Repeating it may do it twice.","check_with":null,)~"
       R"~("error":"SERVER_ERROR","message":"The order may have gone through, and no reading tool shows whether it did: repeating it may do it twice","outcome":"unknown"})~"},
      {"withdrawal_never_sent", "wallet_withdraw", R"~({"amount":"1.00"})~",
       ApiError::platform_error(Delivery::NotSent),
       R"~({"advice":"Nothing reached the marketplace: repeating this call is safe.",)~"
       R"~("error":"SERVER_ERROR","message":"The withdrawal was not sent: nothing reached the marketplace, so retrying is safe","outcome":"not_sent"})~"},
      {"read_cut_short", "get_order", R"~({"order_id":2})~", ApiError::platform_error(Delivery::Unknown),
       "{" + platform + "}"},
      {"refused_by_the_marketplace", "pay_order", R"~({"order_id":2})~",
       ApiError(ErrorKind::AgentSandboxLimit, "Agent sandbox limit exceeded (limit: 5000)"),
       R"~({"error":"AGENT_SANDBOX_LIMIT","message":"Agent sandbox limit exceeded (limit: 5000)"})~"},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are real here because the message quotes them: order_id 2 in the call turns
    // into get_order(order_id=2), a check the agent can make as written.
    const ToolCall call{Json("x"), find_tool(c.tool), test::json_of(c.arguments), Version::Handshake_2025_11_25};
    const Json answer = Session::call_response(call, std::unexpected(c.error));
    EXPECT_EQ(answer["result"]["isError"], true);
    EXPECT_EQ(write_json(answer["result"]["structuredContent"]), c.structured);
    // The text must repeat the structured content exactly, so a client that passes on just the
    // text still delivers the warning about repeating the call.
    EXPECT_EQ(answer["result"]["content"][0]["text"], c.structured);
  }
}

// Fetches the guide by both routes, for both kinds of access. The discover request goes to a
// session that initialize has already opened, so this also shows that it is still answered there.
TEST(McpSessionGuide, InitializeAndDiscoverTellAgentsHowTheToolsFitTogether) {
  for (const ToolAccess access : {ToolAccess::All, ToolAccess::ReadOnly}) {
    Session session(access);
    const Json opened = std::get<Answer>(session.on_line(INITIALIZE)).message;
    const Json discovered =
        std::get<Answer>(
            session.on_line(with_meta(R"~({"jsonrpc":"2.0","id":"d","method":"server/discover","params":{)~")))
            .message;
    const std::string guide = agent_guide(access);
    EXPECT_EQ(opened["result"]["instructions"], guide);
    EXPECT_EQ(discovered["result"]["instructions"], guide);
    // Terms an agent has to meet in the guide, whatever the access. Several are names that appear
    // in answers, such as check_with and AGENT_SANDBOX_LIMIT, so renaming one in the answers means
    // changing the guide and this list too.
    for (const std::string_view topic : {"cents", "per_tx_limit", "AGENT_SANDBOX_LIMIT", "held for review",
                                         "\"outcome\": \"unknown\"", "check_with", "not_sent", "--read-only"}) {
      EXPECT_NE(guide.find(topic), std::string::npos) << topic;
    }
    // Compares two booleans, so the sentence must be present for read-only access and absent
    // otherwise.
    EXPECT_EQ(guide.find("This server is read-only") != std::string::npos, access == ToolAccess::ReadOnly);
  }
}

}  // namespace
}  // namespace kestrova::mcp
