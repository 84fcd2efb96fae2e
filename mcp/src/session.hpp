// The protocol side of kestrova-mcp: what each input line asks for, in both protocol eras.
#pragma once

#include "options.hpp"

#include <kestrova/json.hpp>
#include <kestrova/result.hpp>
#include <kestrova/tool_def.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

/// Which conversation a message belongs to: a session opened by initialize, or the stateless
/// era, whose requests carry everything they need and open nothing.
enum class Era { Handshake, Stateless };

/// One protocol revision: its name, how a client opens it, and what its messages may hold.
struct Revision {
  Version version;
  std::string_view name;
  Era era;
  bool titles_and_structure;  ///< tool titles and structuredContent (from 2025-06-18 on)
  bool batches;               ///< JSON-RPC batches (2025-03-26 alone)
};

/// Every revision the server speaks, newest first. Every list of versions the server shows or
/// checks (server/discover, -32022, MCP-Protocol-Version, the help page) comes from this table.
inline constexpr Revision REVISIONS[] = {
    {Version::Stateless_2026_07_28, "2026-07-28", Era::Stateless, true, false},
    {Version::Handshake_2025_11_25, "2025-11-25", Era::Handshake, true, false},
    {Version::Handshake_2025_06_18, "2025-06-18", Era::Handshake, true, false},
    {Version::Handshake_2025_03_26, "2025-03-26", Era::Handshake, false, true},
};

/// The newest revision of `era`.
[[nodiscard]] constexpr const Revision& newest(Era era) {
  for (const Revision& revision : REVISIONS) {
    if (revision.era == era) return revision;
  }
  return REVISIONS[0];
}

inline constexpr std::string_view STATELESS_VERSION = newest(Era::Stateless).name;
inline constexpr std::string_view HANDSHAKE_VERSION = newest(Era::Handshake).name;  ///< the newest handshake revision

/// The table row of `version`.
[[nodiscard]] const Revision& revision_of(Version version);

/// The name of a revision ("2025-06-18").
[[nodiscard]] std::string_view version_name(Version version);

/// The revision of `era` called `name`, if the server speaks it.
[[nodiscard]] std::optional<Version> version_named(std::string_view name, Era era);

/// The names of the revisions of `era` (every revision when nothing), newest first, as a list:
/// "2025-11-25, 2025-06-18 and 2025-03-26" with `last` " and ", "a, b, c" with ", ".
[[nodiscard]] std::string version_names(std::optional<Era> era, std::string_view last = " and ");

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

/// An answer the session made at once, and what it decided about it as plain values, so that a
/// transport chooses its status or opens a session without reading the message back.
struct Answer {
  Json message;                ///< the JSON-RPC message to send
  std::optional<int> error;    ///< the JSON-RPC error code, when the answer is an error
  bool opens_session = false;  ///< an initialize answered with a result: the handshake opened a session
};

/// What a message is by its JSON-RPC framing.
enum class Kind {
  Blank,         ///< nothing at all: an empty or blank line or body
  Malformed,     ///< not JSON, or not a JSON-RPC message: `Message::refusal` is its answer
  Request,       ///< a method and an id: always answered
  Notification,  ///< a method and no id: never answered
  Response,      ///< a result or an error from the client: the server asks nothing, so it is dropped
  Batch,         ///< an array of messages, taken apart only in a 2025-03-26 session
};

/// One message, classified once (read_message, classify) and then handed to a Session. It owns
/// the parts of the message it keeps.
struct Message {
  Kind kind = Kind::Blank;
  /// Stateless for server/discover and for a message whose params._meta carries any
  /// io.modelcontextprotocol/ member; a session answers in its own revision whatever this says.
  Era era = Era::Handshake;
  std::string method;                         ///< requests and notifications
  std::optional<Json> id;                     ///< requests: a string or an integer
  Json params;                                ///< an object or an array; null when absent
  std::optional<std::string> stated_version;  ///< params._meta's protocol version, when a string
  std::optional<std::string> tool;            ///< a tools/call's params.name, when a string
  Json batch;                                 ///< Batch: the array (empty when its text was too long)
  bool batch_too_long = false;                ///< Batch: the text passed MAX_BATCH_BYTES and was not read
  Answer refusal;  ///< Malformed: the JSON-RPC error answer (with the id when one could be read)
  /// Requests: a number in the text beyond the range of a double, which the request is refused
  /// for ("number out of range at line 1 column 80"), and whether it stands inside params.
  std::optional<std::string> number_out_of_range;
  bool number_in_params = false;
  /// Members the text gives twice inside params.arguments, as paths below the arguments.
  std::vector<JsonPath> repeated_arguments;

  /// Whether this is a request for `name`.
  [[nodiscard]] bool is_request(std::string_view name) const { return kind == Kind::Request && method == name; }
};

/// Classifies one parsed message.
[[nodiscard]] Message classify(Json message);

/// Reads one message (a line without its line feed, a request body) and classifies it: Blank
/// when `text` holds only blanks, Malformed with a parse error when it is not JSON. A number too
/// large to read does not make a request unreadable when its id can still be read: the request is
/// refused for it with its own id (number_out_of_range).
[[nodiscard]] Message read_message(std::string_view text);

/// The most messages one batch may hold, and the longest text it may have: a batch costs memory
/// and answers in proportion to its members, far more than its text. Beyond either the batch is
/// refused whole with one error; a batch of the longest text is not even read.
inline constexpr std::size_t MAX_BATCH_MEMBERS = 100;
inline constexpr std::size_t MAX_BATCH_BYTES = std::size_t{1} << 20;

/// A JSON-RPC batch from a 2025-03-26 client (the one revision with batches): its messages, each
/// to go through Session::on_batch_member, answered together as one array.
struct Batch {
  Json messages;  ///< a non-empty array
};

/// What one message needs: nothing (a blank line, a notification, a stray response), a message to
/// write now, a tool call to run, a cancellation to apply to a call, or a batch to take apart.
using LineOutcome = std::variant<std::monostate, Answer, ToolCall, Cancellation, Batch>;

/// The state of one client's conversation: which revision it speaks and what each message asks
/// for. Transport-free: stdio feeds it lines, another transport may feed it parsed messages. Not
/// thread-safe: one reader feeds it every message in order; the static members may run on any
/// thread.
class Session {
 public:
  explicit Session(ToolAccess access);

  /// Decides what a classified message asks for. Every error comes back as a JSON-RPC error
  /// message; a tool call is returned only once its tool is offered and its arguments pass the
  /// tool's argument check (a refusal is a tool result naming every fault).
  [[nodiscard]] LineOutcome on_message(Message message);

  /// on_message(read_message(line)): one line of input without its line feed.
  [[nodiscard]] LineOutcome on_line(std::string_view line);

  /// on_message for one classified message of a Batch; never a Batch itself (a batch inside a
  /// batch is an invalid request).
  [[nodiscard]] LineOutcome on_batch_member(Message message);

  /// The answer to a finished call: the result as text (and, from 2025-06-18 on, as structured
  /// content), or the error envelope with isError true. A failed call of a tool that changes
  /// something adds to the envelope what became of its request: "outcome" "unknown" with the
  /// reading tool to check with ("check_with") and "advice" not to repeat it before checking, or
  /// "outcome" "not_sent" with "advice" that repeating it is safe; its "message" then says so in
  /// its first words ("The payment may have gone through: check get_order(order_id=2) before
  /// repeating it"), in place of the command line's "Platform error. Please retry later".
  [[nodiscard]] static Json call_response(const ToolCall& call, const Result<Json>& result);

  /// A JSON-RPC error answer to the request `id`.
  [[nodiscard]] static Json error_response(const Json& id, int code, std::string message);

 private:
  [[nodiscard]] LineOutcome on_request(Message request);
  [[nodiscard]] LineOutcome on_single(Message message);
  [[nodiscard]] Answer initialize(const Json& id, const Json& params);
  [[nodiscard]] LineOutcome tools_call(const Json& id, const Json& params, Version version,
                                       const std::vector<JsonPath>& repeated) const;
  [[nodiscard]] std::string unknown_tool(const std::string& name) const;

  ToolAccess access_;
  Json tools_;                 ///< with titles, from 2025-06-18 on
  Json tools_without_titles_;  ///< for 2025-03-26, which has no tool titles
  /// The tools this session offers, by wire name; keys view the definitions' names.
  std::map<std::string_view, const ToolDef*, std::less<>> offered_;
  std::vector<std::string_view> offered_names_;  ///< in registry order, for suggestions
  std::optional<Version> handshake_;             ///< set once initialize is answered
};

/// {"name": "kestrova", "version": the program version}.
[[nodiscard]] Json server_info();

}  // namespace kestrova::mcp
