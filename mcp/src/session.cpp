// The protocol side of kestrova-mcp: framing checks, the two eras, and the answers of each method.
#include "session.hpp"

#include "tool_listing.hpp"

#include <kestrova_mcp/version.hpp>

#include <kestrova/tool_def.hpp>

#include <algorithm>
#include <expected>
#include <optional>
#include <utility>

namespace kestrova::mcp {

namespace {

constexpr std::string_view JSONRPC_VERSION = "2.0";
constexpr std::string_view META_KEY = "_meta";
constexpr std::string_view META_PREFIX = "io.modelcontextprotocol/";

constexpr std::string_view NOT_INITIALIZED =
    "Invalid Request: not initialized; send initialize first (protocol 2025-11-25), or carry "
    "io.modelcontextprotocol/protocolVersion and io.modelcontextprotocol/clientCapabilities in "
    "params._meta (protocol 2026-07-28)";

enum class Method { Initialize, Ping, Discover, ToolsList, ToolsCall, Unknown };

Method method_of(std::string_view name) {
  if (name == "initialize") return Method::Initialize;
  if (name == "ping") return Method::Ping;
  if (name == "server/discover") return Method::Discover;
  if (name == "tools/list") return Method::ToolsList;
  if (name == "tools/call") return Method::ToolsCall;
  return Method::Unknown;
}

Json success(const Json& id, Json result) {
  Json message = Json::object();
  message["jsonrpc"] = JSONRPC_VERSION;
  message["id"] = id;
  message["result"] = std::move(result);
  return message;
}

Json failure(const Json& id, int code, std::string text, std::optional<Json> data = std::nullopt) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(text);
  if (data) error["data"] = std::move(*data);
  Json message = Json::object();
  message["jsonrpc"] = JSONRPC_VERSION;
  message["id"] = id;
  message["error"] = std::move(error);
  return message;
}

// Stateless results name the server and say they are complete (the server never asks the client
// for more input).
Json in_era(Json result, Era era) {
  switch (era) {
    case Era::Handshake: return result;
    case Era::Stateless: break;
  }
  result["resultType"] = "complete";
  result[META_KEY] = Json::object({{SERVER_INFO_KEY, server_info()}});
  return result;
}

const Json* member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Checks what JSON-RPC asks of every message and splits off the parts the methods need. An id is
// a string or an integer: null, fractions and booleans are refused rather than echoed.
std::expected<Request, std::string> request_of(const Json& message) {
  if (message.is_array()) return std::unexpected("batches are not supported; send one message per line");
  if (!message.is_object()) return std::unexpected("a message must be a JSON object");
  if (!is_text(member(message, "jsonrpc"), JSONRPC_VERSION)) {
    return std::unexpected("\"jsonrpc\" must be \"2.0\"");
  }
  const Json* method = member(message, "method");
  if (method == nullptr || !method->is_string()) return std::unexpected("\"method\" must be a string");
  const Json* id = member(message, "id");
  if (id != nullptr && !id->is_string() && !id->is_number_integer()) {
    return std::unexpected("\"id\" must be a string or an integer");
  }
  const Json* params = member(message, "params");
  if (params != nullptr && !params->is_object() && !params->is_array()) {
    return std::unexpected("\"params\" must be an object or an array");
  }
  Request request;
  request.method = method->get<std::string>();
  if (id != nullptr) request.id = *id;
  if (params != nullptr) request.params = *params;
  return request;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// A request opens statelessly when its _meta carries any io.modelcontextprotocol/ member. Other
// _meta members (a progress token, say) are handshake-era usage and do not count.
bool opens_statelessly(const Json& params) {
  const Json* meta = member(params, META_KEY);
  if (meta == nullptr || !meta->is_object()) return false;
  return std::ranges::any_of(meta->items(), [](const auto& item) { return item.key().starts_with(META_PREFIX); });
}

// The version and capabilities every stateless request must carry. Only the stateless revision
// can be named here: 2025-11-25 opens with initialize, so it is not offered as a value for _meta.
std::optional<Json> refuse_stateless(const Json& id, const Json& params) {
  const Json* meta = member(params, META_KEY);
  if (meta == nullptr || !meta->is_object()) {
    return failure(id, INVALID_PARAMS,
                   "Invalid params: params._meta must carry io.modelcontextprotocol/protocolVersion and "
                   "io.modelcontextprotocol/clientCapabilities");
  }
  const Json* version = member(*meta, PROTOCOL_VERSION_KEY);
  if (version == nullptr || !version->is_string()) {
    return failure(id, INVALID_PARAMS, "Invalid params: params._meta must carry a string " +
                                           std::string(PROTOCOL_VERSION_KEY));
  }
  const Json* capabilities = member(*meta, CLIENT_CAPABILITIES_KEY);
  if (capabilities == nullptr || !capabilities->is_object()) {
    return failure(id, INVALID_PARAMS, "Invalid params: params._meta must carry an object " +
                                           std::string(CLIENT_CAPABILITIES_KEY));
  }
  if (version->get_ref<const std::string&>() != STATELESS_VERSION) {
    Json data = Json::object();
    data["supported"] = Json::array({STATELESS_VERSION});
    data["requested"] = *version;
    return failure(id, UNSUPPORTED_PROTOCOL_VERSION,
                   "Unsupported protocol version: " + version->get<std::string>() + " (supported: " +
                       std::string(STATELESS_VERSION) + "; " + std::string(HANDSHAKE_VERSION) +
                       " opens with initialize)",
                   std::move(data));
  }
  return std::nullopt;
}

Json discover_result() {
  Json result = Json::object();
  result["supportedVersions"] = Json::array({STATELESS_VERSION, HANDSHAKE_VERSION});
  result["capabilities"] = Json::object({{"tools", Json::object()}});
  result["ttlMs"] = CACHE_TTL_MS;
  result["cacheScope"] = "public";
  return in_era(std::move(result), Era::Stateless);
}

}  // namespace

Json server_info() {
  Json info = Json::object();
  info["name"] = SERVER_NAME;
  info["version"] = PROGRAM_VERSION;
  return info;
}

Session::Session(ToolAccess access) : tools_(Json::array()) {
  for (const ToolDef& def : tool_registry()) {
    if (!is_offered(def, access)) continue;
    tools_.push_back(tool_entry(def));
    offered_.emplace(def.name);
  }
}

LineOutcome Session::on_line(std::string_view line) {
  if (is_blank(line)) return std::monostate{};
  auto message = read_json(line);
  if (!message) return failure(nullptr, PARSE_ERROR, "Parse error: " + message.error().describe());
  auto request = request_of(*message);
  if (!request) return failure(nullptr, INVALID_REQUEST, "Invalid Request: " + request.error());
  // Notifications are never answered, not even when they name no known method.
  if (!request->id) return std::monostate{};
  return on_request(std::move(*request));
}

LineOutcome Session::on_request(Request request) {
  const Json& id = *request.id;
  const Method method = method_of(request.method);
  if (method == Method::Unknown) return failure(id, METHOD_NOT_FOUND, "Method not found: " + request.method);
  if (request.params && !request.params->is_object()) {
    return failure(id, INVALID_PARAMS, "Invalid params: \"params\" must be an object");
  }
  const Json params = request.params ? std::move(*request.params) : Json::object();

  if (method == Method::Ping) return success(id, Json::object());
  if (method == Method::Initialize) return initialize(id, params);

  // Discovery belongs to the stateless era alone. After a handshake every other request is
  // answered in the handshake's era, whatever its _meta says.
  Era era = Era::Handshake;
  if (method == Method::Discover || (!initialized_ && opens_statelessly(params))) {
    if (auto refusal = refuse_stateless(id, params)) return std::move(*refusal);
    era = Era::Stateless;
  } else if (!initialized_) {
    return failure(id, INVALID_REQUEST, std::string(NOT_INITIALIZED));
  }

  switch (method) {
    case Method::Discover: return success(id, discover_result());
    case Method::ToolsList: {
      if (const Json* cursor = member(params, "cursor"); cursor != nullptr && !cursor->is_null()) {
        return failure(id, INVALID_PARAMS, "Invalid params: unknown cursor (the tool list has one page)");
      }
      Json result = Json::object();
      result["tools"] = tools_;
      if (era == Era::Stateless) {
        result["ttlMs"] = CACHE_TTL_MS;
        result["cacheScope"] = "public";
      }
      return success(id, in_era(std::move(result), era));
    }
    case Method::ToolsCall: return tools_call(id, params, era);
    case Method::Initialize:
    case Method::Ping:
    case Method::Unknown: break;
  }
  return failure(id, METHOD_NOT_FOUND, "Method not found: " + request.method);
}

// The handshake answers the requested revision when it is the one this server speaks by
// handshake, and otherwise that one anyway: the client may then end the connection.
Json Session::initialize(const Json& id, const Json& params) {
  const Json* requested = member(params, "protocolVersion");
  if (requested == nullptr || !requested->is_string()) {
    return failure(id, INVALID_PARAMS, "Invalid params: \"protocolVersion\" must be a string");
  }
  initialized_ = true;
  Json result = Json::object();
  result["protocolVersion"] = HANDSHAKE_VERSION;
  result["capabilities"] = Json::object({{"tools", Json::object({{"listChanged", false}})}});
  result["serverInfo"] = server_info();
  return success(id, std::move(result));
}

LineOutcome Session::tools_call(const Json& id, const Json& params, Era era) const {
  const Json* name = member(params, "name");
  if (name == nullptr || !name->is_string()) {
    return failure(id, INVALID_PARAMS, "Invalid params: \"name\" must be a string");
  }
  const std::string& tool = name->get_ref<const std::string&>();
  if (!offered_.contains(tool)) return failure(id, INVALID_PARAMS, "Unknown tool: " + tool);
  const Json* arguments = member(params, "arguments");
  if (arguments != nullptr && !arguments->is_object()) {
    return failure(id, INVALID_PARAMS, "Invalid params: \"arguments\" must be an object");
  }
  return ToolCall{id, tool, arguments != nullptr ? *arguments : Json::object(), era};
}

// The text block is the same compact line the command line prints, so an agent reads the same
// wire codes either way. A handshake-era structuredContent must be an object, so other results
// travel under "result" there.
Json Session::call_response(const ToolCall& call, const Result<Json>& result) {
  Json structured = result ? *result : result.error().error_envelope();
  const std::string text = write_json(structured);
  if (call.era == Era::Handshake && !structured.is_object()) {
    structured = Json::object({{"result", std::move(structured)}});
  }
  Json answer = Json::object();
  answer["content"] = Json::array({Json::object({{"type", "text"}, {"text", text}})});
  answer["structuredContent"] = std::move(structured);
  answer["isError"] = !result.has_value();
  return success(call.id, in_era(std::move(answer), call.era));
}

}  // namespace kestrova::mcp
