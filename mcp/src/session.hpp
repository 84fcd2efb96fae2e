// The protocol side of kestrova-mcp: what each input line asks for, in both protocol eras.
#pragma once

#include "arguments.hpp"
#include "options.hpp"

#include <kestrova/json.hpp>
#include <kestrova/result.hpp>
#include <kestrova/tool_def.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrova::mcp {

inline constexpr std::string_view SERVER_NAME = "kestrova";

/// The protocol revisions this server speaks, newest first. The last three open with the
/// initialize handshake; the first is stateless, its requests carrying their version in
/// params._meta.
enum class Version {
  Stateless_2026_07_28,
  Handshake_2025_11_25,
  Handshake_2025_06_18,
  Handshake_2025_03_26,
};

inline constexpr std::string_view STATELESS_VERSION = "2026-07-28";
inline constexpr std::string_view HANDSHAKE_VERSION = "2025-11-25";  ///< the newest handshake revision

/// Every revision the server speaks, newest first, as server/discover and -32022 list them.
inline constexpr std::string_view SUPPORTED_VERSIONS[] = {"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26"};

/// The name of a revision ("2025-06-18").
[[nodiscard]] std::string_view version_name(Version version);

inline constexpr std::string_view PROTOCOL_VERSION_KEY = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view CLIENT_CAPABILITIES_KEY = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view SERVER_INFO_KEY = "io.modelcontextprotocol/serverInfo";

/// How long a stateless client may keep the discovery answer and the tool list: both are fixed
/// for the life of the process.
inline constexpr std::int64_t CACHE_TTL_MS = 3'600'000;

/// JSON-RPC and MCP error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int UNSUPPORTED_PROTOCOL_VERSION = -32022;
/// Implementation-defined: a call that finds every worker busy and the queue full.
inline constexpr int SERVER_BUSY = -32000;
/// Implementation-defined: a queued call that was never started because the input ended. Not
/// -32001, which client libraries use for their own request timeouts, nor -32002, which hosts
/// know as a missing resource.
inline constexpr int NOT_STARTED = -32003;
/// A call whose handling failed inside the server; the server goes on.
inline constexpr int INTERNAL_ERROR = -32603;

/// A checked tools/call waiting to run: the request id (echoed unchanged), the registry
/// definition of an offered tool, the arguments object (conforming to the tool's input schema)
/// and the revision whose shapes its answer takes.
struct ToolCall {
  Json id;
  const ToolDef* tool = nullptr;  ///< never null; registry definitions live as long as the program
  Json arguments;
  Version version = Version::Handshake_2025_11_25;
};

/// A notifications/cancelled: the id of the request the client no longer wants answered.
struct Cancellation {
  Json request_id;
};

/// One message checked for its JSON-RPC framing: a request, or a notification when it has no id.
struct Request {
  std::optional<Json> id;
  std::string method;
  std::optional<Json> params;  ///< an object or an array when present
};

/// A JSON-RPC batch from a 2025-03-26 client (the one revision with batches): its messages, each
/// to go through Session::on_batch_member, answered together as one array.
struct Batch {
  Json messages;  ///< a non-empty array
};

/// What one message needs: nothing (a blank line, a notification, a stray response), a message to
/// write now, a tool call to run, a cancellation to apply to a call, or a batch to take apart.
using LineOutcome = std::variant<std::monostate, Json, ToolCall, Cancellation, Batch>;

/// The state of one client's conversation: which revision it speaks and what each message asks
/// for. Transport-free: stdio feeds it lines, another transport may feed it parsed messages. Not
/// thread-safe: one reader feeds it every message in order; the static members may run on any
/// thread.
class Session {
 public:
  explicit Session(ToolAccess access);

  /// Decides what `line` (one line of input without its line feed) asks for. Every error comes
  /// back as a JSON-RPC error message; a tool call is returned only once its tool is offered and
  /// its arguments are an object.
  [[nodiscard]] LineOutcome on_line(std::string_view line);

  /// on_line for a message already parsed.
  [[nodiscard]] LineOutcome on_message(const Json& message);

  /// on_message for one message of a Batch; never a Batch itself (a batch inside a batch is an
  /// invalid request).
  [[nodiscard]] LineOutcome on_batch_member(const Json& message);

  /// The answer to a finished call: the result as text (and, from 2025-06-18 on, as structured
  /// content), or the error envelope with isError true.
  [[nodiscard]] static Json call_response(const ToolCall& call, const Result<Json>& result);

  /// A JSON-RPC error answer to the request `id`.
  [[nodiscard]] static Json error_response(const Json& id, int code, std::string message);

 private:
  [[nodiscard]] LineOutcome on_request(Request request);
  [[nodiscard]] LineOutcome on_single(const Json& message);
  [[nodiscard]] Json initialize(const Json& id, const Json& params);
  [[nodiscard]] LineOutcome tools_call(const Json& id, const Json& params, Version version) const;

  /// A tool this session offers, found by its wire name once per call.
  struct Offered {
    const ToolDef* tool = nullptr;
    ArgumentCheck arguments;
  };

  Json tools_;                                                ///< with titles, from 2025-06-18 on
  Json tools_without_titles_;                                 ///< for 2025-03-26, which has no tool titles
  std::map<std::string_view, Offered, std::less<>> offered_;  ///< keys view the definitions' names
  std::optional<Version> handshake_;                          ///< set once initialize is answered
};

/// {"name": "kestrova", "version": the program version}.
[[nodiscard]] Json server_info();

}  // namespace kestrova::mcp
