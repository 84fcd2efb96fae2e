// The protocol side of kestrova-mcp: what each input line asks for, in both protocol eras.
#pragma once

#include "options.hpp"

#include <kestrova/json.hpp>
#include <kestrova/result.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace kestrova::mcp {

inline constexpr std::string_view SERVER_NAME = "kestrova";

/// The revision opened by the initialize handshake, and the stateless revision whose requests
/// carry their version in params._meta.
inline constexpr std::string_view HANDSHAKE_VERSION = "2025-11-25";
inline constexpr std::string_view STATELESS_VERSION = "2026-07-28";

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

/// The era whose shapes a request's answer takes.
enum class Era {
  Handshake,  ///< 2025-11-25, after initialize
  Stateless,  ///< 2026-07-28, version and capabilities in every request
};

/// A checked tools/call waiting to run: the request id (echoed unchanged), an offered tool's
/// name, the arguments object and the era of its answer.
struct ToolCall {
  Json id;
  std::string name;
  Json arguments;
  Era era = Era::Handshake;
};

/// One message checked for its JSON-RPC framing: a request, or a notification when it has no id.
struct Request {
  std::optional<Json> id;
  std::string method;
  std::optional<Json> params;  ///< an object or an array when present
};

/// What one input line needs: nothing (a blank line, a notification), a message to write now,
/// or a tool call to run.
using LineOutcome = std::variant<std::monostate, Json, ToolCall>;

/// The state of one client's conversation. Not thread-safe: one reader feeds it every line in
/// order; `call_response` alone may run on any thread.
class Session {
 public:
  explicit Session(ToolAccess access);

  /// Decides what `line` (one line of input without its line feed) asks for. Every error comes
  /// back as a JSON-RPC error message; a tool call is returned only once its tool is offered and
  /// its arguments are an object.
  [[nodiscard]] LineOutcome on_line(std::string_view line);

  /// The answer to a finished call: the result as text and as structured content, or the error
  /// envelope with isError true.
  [[nodiscard]] static Json call_response(const ToolCall& call, const Result<Json>& result);

  /// The tools/list entries, in registry order.
  [[nodiscard]] const Json& tools() const { return tools_; }

 private:
  [[nodiscard]] LineOutcome on_request(Request request);
  [[nodiscard]] Json initialize(const Json& id, const Json& params);
  [[nodiscard]] LineOutcome tools_call(const Json& id, const Json& params, Era era) const;

  Json tools_;
  std::set<std::string, std::less<>> offered_;
  bool initialized_ = false;
};

/// {"name": "kestrova", "version": the program version}.
[[nodiscard]] Json server_info();

}  // namespace kestrova::mcp
