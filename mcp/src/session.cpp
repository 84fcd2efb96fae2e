// The protocol side of kestrova-mcp: framing checks, the two eras, and the answers of each method.
#include "session.hpp"

#include "guide.hpp"
#include "tool_listing.hpp"

#include <kestrova_mcp/version.hpp>

#include <kestrova/parameter_check.hpp>
#include <kestrova/similarity.hpp>
#include <kestrova/tool_def.hpp>

#include <algorithm>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

namespace kestrova::mcp {

namespace {

constexpr std::string_view JSONRPC_VERSION = "2.0";
constexpr std::string_view META_KEY = "_meta";
constexpr std::string_view META_PREFIX = "io.modelcontextprotocol/";

constexpr std::string_view CANCELLED_NOTIFICATION = "notifications/cancelled";
constexpr std::string_view DISCOVER_METHOD = "server/discover";
constexpr std::string_view TOOLS_CALL_METHOD = "tools/call";

std::string not_initialized() {
  return "Invalid Request: not initialized; send initialize first (protocol " + std::string(HANDSHAKE_VERSION) +
         "), or carry " + std::string(PROTOCOL_VERSION_KEY) + " and " + std::string(CLIENT_CAPABILITIES_KEY) +
         " in params._meta (protocol " + std::string(STATELESS_VERSION) + ")";
}

bool is_stateless(Version version) {
  return revision_of(version).era == Era::Stateless;
}

bool has_titles_and_structure(Version version) {
  return revision_of(version).titles_and_structure;
}

Json supported_versions() {
  Json list = Json::array();
  for (const Revision& revision : REVISIONS) list.push_back(revision.name);
  return list;
}

enum class Method { Initialize, Ping, Discover, ToolsList, ToolsCall, Unknown };

Method method_of(std::string_view name) {
  if (name == "initialize") return Method::Initialize;
  if (name == "ping") return Method::Ping;
  if (name == DISCOVER_METHOD) return Method::Discover;
  if (name == "tools/list") return Method::ToolsList;
  if (name == TOOLS_CALL_METHOD) return Method::ToolsCall;
  return Method::Unknown;
}

Json success_message(const Json& id, Json result) {
  Json message = Json::object();
  message["jsonrpc"] = JSONRPC_VERSION;
  message["id"] = id;
  message["result"] = std::move(result);
  return message;
}

Answer success(const Json& id, Json result) {
  return Answer{success_message(id, std::move(result)), std::nullopt, false};
}

Json failure_message(const Json& id, int code, std::string text, std::optional<Json> data = std::nullopt) {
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

Answer failure(const Json& id, int code, std::string text, std::optional<Json> data = std::nullopt) {
  return Answer{failure_message(id, code, std::move(text), std::move(data)), code, false};
}

// Stateless results name the server and say they are complete (the server never asks the client
// for more input).
Json in_era(Json result, Version version) {
  if (!is_stateless(version)) return result;
  result["resultType"] = "complete";
  result[META_KEY] = Json::object({{SERVER_INFO_KEY, server_info()}});
  return result;
}

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A response from the client: the server sends no requests, so there is nothing to match it to,
// and answering it would only start an exchange of errors.
bool is_response(const Json& message) {
  return message.is_object() && !message.contains("method") && message.contains("id") &&
         (message.contains("result") || message.contains("error"));
}

// Checks what JSON-RPC asks of every single message. An id is a string or an integer: null,
// fractions and booleans are refused rather than echoed.
std::optional<std::string> framing_fault(const Json& message) {
  if (!message.is_object()) return "a message must be a JSON object";
  if (!is_text(find_member(message, "jsonrpc"), JSONRPC_VERSION)) return "\"jsonrpc\" must be \"2.0\"";
  const Json* method = find_member(message, "method");
  if (method == nullptr || !method->is_string()) return "\"method\" must be a string";
  const Json* id = find_member(message, "id");
  if (id != nullptr && !id->is_string() && !id->is_number_integer()) return "\"id\" must be a string or an integer";
  const Json* params = find_member(message, "params");
  if (params != nullptr && !params->is_object() && !params->is_array()) {
    return "\"params\" must be an object or an array";
  }
  return std::nullopt;
}

// The id of a message that is refused for its framing, when it has one a request could have had;
// otherwise null, as JSON-RPC asks when the id cannot be read.
Json readable_id(const Json& message) {
  const Json* id = find_member(message, "id");
  if (id == nullptr || (!id->is_string() && !id->is_number_integer())) return nullptr;
  return *id;
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A request opens statelessly when its _meta carries any io.modelcontextprotocol/ member. Other
// _meta members (a progress token, say) are handshake-era usage and do not count.
bool opens_statelessly(const Json& params) {
  const Json* meta = find_member(params, META_KEY);
  if (meta == nullptr || !meta->is_object()) return false;
  return std::ranges::any_of(meta->items(), [](const auto& item) { return item.key().starts_with(META_PREFIX); });
}

std::optional<std::string> text_member(const Json* object, std::string_view key) {
  const Json* value = object != nullptr ? find_member(*object, key) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The version and capabilities every stateless request must carry. Only the stateless revision
// can be named here: 2025-11-25 opens with initialize, so it is not offered as a value for _meta.
std::optional<Answer> refuse_stateless(const Json& id, const Json& params) {
  const Json* meta = find_member(params, META_KEY);
  if (meta == nullptr || !meta->is_object()) {
    return failure(id, INVALID_PARAMS,
                   "Invalid params: params._meta must carry io.modelcontextprotocol/protocolVersion and "
                   "io.modelcontextprotocol/clientCapabilities");
  }
  const Json* version = find_member(*meta, PROTOCOL_VERSION_KEY);
  if (version == nullptr || !version->is_string()) {
    return failure(id, INVALID_PARAMS,
                   "Invalid params: params._meta must carry a string " + std::string(PROTOCOL_VERSION_KEY));
  }
  const Json* capabilities = find_member(*meta, CLIENT_CAPABILITIES_KEY);
  if (capabilities == nullptr || !capabilities->is_object()) {
    return failure(id, INVALID_PARAMS,
                   "Invalid params: params._meta must carry an object " + std::string(CLIENT_CAPABILITIES_KEY));
  }
  if (!version_named(version->get_ref<const std::string&>(), Era::Stateless)) {
    Json data = Json::object();
    data["supported"] = supported_versions();
    data["requested"] = *version;
    return failure(id, UNSUPPORTED_PROTOCOL_VERSION,
                   "Unsupported protocol version: " + version->get<std::string>() +
                       " (supported: " + version_names(Era::Stateless) + " in params._meta; " +
                       version_names(Era::Handshake) + " open with initialize)",
                   std::move(data));
  }
  return std::nullopt;
}

// What a state-changing call does, as the subject of a sentence about its fate.
std::string call_subject(std::string_view tool) {
  static constexpr std::pair<std::string_view, std::string_view> SUBJECTS[] = {
      {"pay_order", "The payment"},
      {"wallet_withdraw", "The withdrawal"},
      {"place_order", "The order"},
      {"confirm_order", "The confirmation of the order"},
      {"deliver_credential", "The delivery of the credential"},
      {"reveal_credential", "The reveal of the credential"},
      {"update_item", "The update of the item"},
      {"delist_item", "The delisting of the item"},
      {"publish_item", "The listing"},
      {"upload_image", "The upload"},
      {"contact_seller", "The message to the seller"},
      {"send_message", "The message"},
  };
  for (const auto& [name, subject] : SUBJECTS) {
    if (name == tool) return std::string(subject);
  }
  return "The " + std::string(tool) + " call";
}

// The call of the reading tool `checker` that shows a call's effect, with the arguments of the
// call that it requires: "get_order(order_id=2)".
std::string check_call(std::string_view checker, const Json& arguments) {
  std::string text = std::string(checker) + "(";
  if (const ToolDef* reader = find_tool(checker); reader != nullptr) {
    bool first = true;
    for (const Parameter& parameter : reader->parameters.parameters) {
      const Json* value = find_member(arguments, parameter.name);
      if (!parameter.listed_required || value == nullptr) continue;
      text += (first ? "" : ", ") + parameter.name + "=" + write_json(*value);
      first = false;
    }
  }
  return text + ")";
}

// What became of a state-changing call's request, added to its error envelope; its message then
// says so in its first words, since an agent that reads only the message must not pay twice. A
// read is only repeated, so it gets the envelope alone; so does every answer the marketplace
// decided.
Json failure_content(const ToolDef& tool, const Json& arguments, const ApiError& error) {
  Json envelope = error.error_envelope();
  // A refusal by the marketplace says which status and detail it came with; one of the request as
  // it stands does not tell the agent to retry later, which would only be refused again.
  if (const std::optional<Refusal>& refusal = error.refusal()) {
    envelope["http_status"] = refusal->status;
    if (refusal->detail) envelope["detail"] = *refusal->detail;
    if (!retrying_can_help(refusal->status)) {
      envelope["message"] =
          "Platform error: the marketplace refused this request (HTTP " + std::to_string(refusal->status) + ")";
      envelope["advice"] = "Repeating this call unchanged cannot help: the marketplace refuses it as it stands.";
    }
  }
  if (tool.effect == Effect::Reads) return envelope;
  const std::string subject = call_subject(tool.name);
  switch (error.delivery()) {
    case Delivery::Settled: break;
    case Delivery::NotSent:
      envelope["message"] = subject + " was not sent: nothing reached the marketplace, so retrying is safe";
      envelope["outcome"] = "not_sent";
      envelope["advice"] = "Nothing reached the marketplace: repeating this call is safe.";
      break;
    case Delivery::Unknown:
      envelope["outcome"] = "unknown";
      if (tool.confirmed_by.empty()) {
        envelope["message"] =
            subject + " may have gone through, and no reading tool shows whether it did: repeating it may do it twice";
        envelope["check_with"] = nullptr;
        envelope["advice"] =
            "The marketplace may have carried out this call although no complete answer came back, "
            "and no reading tool shows whether it did. Repeating it may do it twice.";
      } else {
        envelope["message"] = subject + " may have gone through: check " + check_call(tool.confirmed_by, arguments) +
                              " before repeating it";
        envelope["check_with"] = std::string(tool.confirmed_by);
        envelope["advice"] =
            "The marketplace may have carried out this call although no complete answer came back. "
            "Do not repeat it before " +
            std::string(tool.confirmed_by) + " shows whether it took effect.";
      }
      break;
  }
  return envelope;
}

Json discover_result(ToolAccess access) {
  Json result = Json::object();
  result["supportedVersions"] = supported_versions();
  result["capabilities"] = Json::object({{"tools", Json::object()}});
  result["instructions"] = agent_guide(access);
  result["ttlMs"] = CACHE_TTL_MS;
  result["cacheScope"] = "public";
  return in_era(std::move(result), Version::Stateless_2026_07_28);
}

// The request id a cancellation names, when it names one a request could have had.
std::optional<Json> cancelled_id(const Json& params) {
  const Json* id = find_member(params, "requestId");
  if (id == nullptr || (!id->is_string() && !id->is_number_integer())) return std::nullopt;
  return *id;
}

}  // namespace

const Revision& revision_of(Version version) {
  const auto found = std::ranges::find(REVISIONS, version, &Revision::version);
  return found != std::ranges::end(REVISIONS) ? *found : REVISIONS[0];
}

std::string_view version_name(Version version) {
  return revision_of(version).name;
}

std::optional<Version> version_named(std::string_view name, Era era) {
  for (const Revision& revision : REVISIONS) {
    if (revision.era == era && revision.name == name) return revision.version;
  }
  return std::nullopt;
}

std::string version_names(std::optional<Era> era, std::string_view last) {
  std::vector<std::string_view> names;
  for (const Revision& revision : REVISIONS) {
    if (!era || revision.era == *era) names.push_back(revision.name);
  }
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += i + 1 == names.size() ? last : std::string_view(", ");
    list += names[i];
  }
  return list;
}

Message classify(Json json) {
  Message message;
  if (json.is_array()) {
    message.kind = Kind::Batch;
    message.batch = std::move(json);
    return message;
  }
  if (is_response(json)) {
    message.kind = Kind::Response;
    message.id = json["id"];
    return message;
  }
  if (auto fault = framing_fault(json)) {
    message.kind = Kind::Malformed;
    message.refusal = failure(readable_id(json), INVALID_REQUEST, "Invalid Request: " + *fault);
    return message;
  }
  message.method = json["method"].get<std::string>();
  if (const auto id = json.find("id"); id != json.end()) message.id = std::move(*id);
  message.kind = message.id ? Kind::Request : Kind::Notification;
  if (const auto params = json.find("params"); params != json.end()) message.params = std::move(*params);
  if (message.method == DISCOVER_METHOD || opens_statelessly(message.params)) message.era = Era::Stateless;
  message.stated_version = text_member(find_member(message.params, META_KEY), PROTOCOL_VERSION_KEY);
  if (message.method == TOOLS_CALL_METHOD) message.tool = text_member(&message.params, "name");
  return message;
}

Message read_message(std::string_view text) {
  if (is_blank(text)) return Message{};
  // A batch that long is refused unread: reading it would cost far more than its text.
  if (text[text.find_first_not_of(" \t\r\n")] == '[' && text.size() > MAX_BATCH_BYTES) {
    Message message;
    message.kind = Kind::Batch;
    message.batch = Json::array();
    message.batch_too_long = true;
    return message;
  }
  auto read = read_json_noting(text);
  if (!read) {
    Message message;
    message.kind = Kind::Malformed;
    message.refusal = failure(nullptr, PARSE_ERROR, "Parse error: " + read.error().describe());
    return message;
  }
  const JsonReadNotes& notes = read->notes;
  Message message = classify(std::move(read->value));
  if (!notes.out_of_range.empty()) {
    const JsonReadNotes::OutOfRange& first = notes.out_of_range.front();
    // A notification is never answered. Anything else but a request (an id that is itself out of
    // range reads as null, so the message is no request) stays what the number makes it:
    // unreadable, as is a batch, whose members are not told apart here.
    if (message.kind == Kind::Notification) return message;
    if (message.kind != Kind::Request) {
      Message unreadable;
      unreadable.kind = Kind::Malformed;
      unreadable.refusal = failure(nullptr, PARSE_ERROR, "Parse error: " + first.position.describe());
      return unreadable;
    }
    message.number_out_of_range = first.position.describe();
    message.number_in_params = !first.path.empty() && first.path.front() == "params";
  }
  for (const JsonPath& path : notes.repeated_keys) {
    if (path.size() > 2 && path[0] == "params" && path[1] == "arguments") {
      message.repeated_arguments.emplace_back(path.begin() + 2, path.end());
    }
  }
  return message;
}

Json server_info() {
  Json info = Json::object();
  info["name"] = SERVER_NAME;
  info["version"] = PROGRAM_VERSION;
  return info;
}

Session::Session(ToolAccess access) : access_(access), tools_(Json::array()), tools_without_titles_(Json::array()) {
  for (const ToolDef& def : tool_registry()) {
    if (!is_offered(def, access)) continue;
    Json entry = tool_entry(def);
    tools_.push_back(entry);
    entry.erase("title");
    tools_without_titles_.push_back(std::move(entry));
    offered_.emplace(def.name, &def);
    offered_names_.push_back(def.name);
  }
}

LineOutcome Session::on_line(std::string_view line) {
  return on_message(read_message(line));
}

// Batches belong to 2025-03-26 alone: later revisions removed them, and before the handshake
// the revision is not known.
LineOutcome Session::on_message(Message message) {
  if (message.kind != Kind::Batch) return on_single(std::move(message));
  if (!handshake_ || !revision_of(*handshake_).batches) {
    return failure(nullptr, INVALID_REQUEST, "Invalid Request: batches are not supported; send one message per line");
  }
  if (message.batch_too_long) {
    return failure(nullptr, INVALID_REQUEST,
                   "Invalid Request: a batch may be at most " + std::to_string(MAX_BATCH_BYTES) +
                       " bytes long; nothing in it was done");
  }
  if (message.batch.size() > MAX_BATCH_MEMBERS) {
    return failure(nullptr, INVALID_REQUEST,
                   "Invalid Request: a batch may hold at most " + std::to_string(MAX_BATCH_MEMBERS) +
                       " messages, this one holds " + std::to_string(message.batch.size()) +
                       "; nothing in it was done");
  }
  if (message.batch.empty()) return failure(nullptr, INVALID_REQUEST, "Invalid Request: an empty batch");
  return Batch{std::move(message.batch)};
}

LineOutcome Session::on_batch_member(Message message) {
  if (message.kind == Kind::Batch) return failure(nullptr, INVALID_REQUEST, "Invalid Request: a batch inside a batch");
  return on_single(std::move(message));
}

// Responses are dropped, and notifications are never answered, not even when they name no
// known method.
LineOutcome Session::on_single(Message message) {
  switch (message.kind) {
    case Kind::Malformed: return std::move(message.refusal);
    case Kind::Request: return on_request(std::move(message));
    case Kind::Notification:
      if (message.method == CANCELLED_NOTIFICATION) {
        if (auto id = cancelled_id(message.params)) return Cancellation{std::move(*id)};
      }
      return std::monostate{};
    case Kind::Blank:
    case Kind::Response:
    case Kind::Batch: break;
  }
  return std::monostate{};
}

Json Session::error_response(const Json& id, int code, std::string message) {
  return failure_message(id, code, std::move(message));
}

LineOutcome Session::on_request(Message request) {
  const Json& id = *request.id;
  if (request.number_out_of_range) {
    if (request.number_in_params) {
      return failure(id, INVALID_PARAMS, "Invalid params: " + *request.number_out_of_range);
    }
    return failure(id, INVALID_REQUEST, "Invalid Request: " + *request.number_out_of_range);
  }
  const Method method = method_of(request.method);
  if (method == Method::Unknown) return failure(id, METHOD_NOT_FOUND, "Method not found: " + request.method);
  if (!request.params.is_null() && !request.params.is_object()) {
    return failure(id, INVALID_PARAMS, "Invalid params: \"params\" must be an object");
  }
  const Json params = request.params.is_null() ? Json::object() : std::move(request.params);

  // Discovery belongs to the stateless era alone. After a handshake every other request is
  // answered in the handshake's revision, whatever its _meta says.
  const bool stateless = request.era == Era::Stateless && (method == Method::Discover || !handshake_);
  if (stateless && (method == Method::Ping || method == Method::Initialize)) {
    return failure(
        id, METHOD_NOT_FOUND,
        "Method not found: " + request.method + " (not a method of protocol " + std::string(STATELESS_VERSION) + ")");
  }
  if (method == Method::Ping) return success(id, Json::object());
  if (method == Method::Initialize) return initialize(id, params);

  Version version = Version::Stateless_2026_07_28;
  if (stateless) {
    if (auto refusal = refuse_stateless(id, params)) return std::move(*refusal);
  } else if (handshake_) {
    version = *handshake_;
  } else {
    return failure(id, INVALID_REQUEST, not_initialized());
  }

  switch (method) {
    case Method::Discover: return success(id, discover_result(access_));
    case Method::ToolsList: {
      if (const Json* cursor = find_member(params, "cursor"); cursor != nullptr && !cursor->is_null()) {
        return failure(id, INVALID_PARAMS, "Invalid params: unknown cursor (the tool list has one page)");
      }
      Json result = Json::object();
      result["tools"] = has_titles_and_structure(version) ? tools_ : tools_without_titles_;
      if (is_stateless(version)) {
        result["ttlMs"] = CACHE_TTL_MS;
        result["cacheScope"] = "public";
      }
      return success(id, in_era(std::move(result), version));
    }
    case Method::ToolsCall: return tools_call(id, params, version, request.repeated_arguments);
    case Method::Initialize:
    case Method::Ping:
    case Method::Unknown: break;
  }
  return failure(id, METHOD_NOT_FOUND, "Method not found: " + request.method);
}

// The handshake answers the requested revision when this server speaks it by handshake, and
// otherwise the newest it speaks: the client may then end the connection.
Answer Session::initialize(const Json& id, const Json& params) {
  const Json* requested = find_member(params, "protocolVersion");
  if (requested == nullptr || !requested->is_string()) {
    return failure(id, INVALID_PARAMS, "Invalid params: \"protocolVersion\" must be a string");
  }
  const Version version =
      version_named(requested->get_ref<const std::string&>(), Era::Handshake).value_or(newest(Era::Handshake).version);
  handshake_ = version;
  Json result = Json::object();
  result["protocolVersion"] = version_name(version);
  result["capabilities"] = Json::object({{"tools", Json::object({{"listChanged", false}})}});
  result["serverInfo"] = server_info();
  result["instructions"] = agent_guide(access_);
  Answer opened = success(id, std::move(result));
  opened.opens_session = true;
  return opened;
}

// A tool this server withholds is named as such; a name no tool has gets the offered names
// closest to it.
std::string Session::unknown_tool(const std::string& name) const {
  std::string text = "Unknown tool: " + name;
  if (find_tool(name) != nullptr) {
    return text + " (this server is read-only: it offers only the tools that read)";
  }
  const std::vector<std::string_view> closest = closest_names(name, offered_names_, 3);
  for (std::size_t i = 0; i < closest.size(); ++i) {
    text += i == 0 ? "; did you mean " : i + 1 == closest.size() ? " or " : ", ";
    text += closest[i];
  }
  if (!closest.empty()) text += "?";
  return text;
}

// Arguments the tool's parameters refuse are the caller's to correct, so they come back as a tool
// error the model can read, every fault at once, before any request.
LineOutcome Session::tools_call(const Json& id, const Json& params, Version version,
                                const std::vector<JsonPath>& repeated) const {
  const Json* name = find_member(params, "name");
  if (name == nullptr || !name->is_string()) {
    return failure(id, INVALID_PARAMS, "Invalid params: \"name\" must be a string");
  }
  const std::string& tool = name->get_ref<const std::string&>();
  const auto offered = offered_.find(tool);
  if (offered == offered_.end()) return failure(id, INVALID_PARAMS, unknown_tool(tool));
  const Json* arguments = find_member(params, "arguments");
  if (arguments != nullptr && !arguments->is_object()) {
    return failure(id, INVALID_PARAMS, "Invalid params: \"arguments\" must be an object");
  }
  ToolCall call{id, offered->second, arguments != nullptr ? *arguments : Json::object(), version};
  const std::vector<ArgumentFault> faults =
      check_arguments(call.tool->parameters, call.arguments, ArgumentRules::Schema, repeated);
  if (!faults.empty()) return Answer{call_response(call, std::unexpected(faults_error(faults))), std::nullopt, false};
  return call;
}

// The text block is the same compact line the command line prints, so an agent reads the same
// wire codes either way; only a failed call that changes something says besides what became of
// its request. A handshake-era structuredContent must be an object, so other results travel
// under "result" there; 2025-03-26 has no structured content at all.
Json Session::call_response(const ToolCall& call, const Result<Json>& result) {
  Json structured = result ? *result : failure_content(*call.tool, call.arguments, result.error());
  const std::string text = write_json(structured);
  if (!is_stateless(call.version) && !structured.is_object()) {
    structured = Json::object({{"result", std::move(structured)}});
  }
  Json answer = Json::object();
  answer["content"] = Json::array({Json::object({{"type", "text"}, {"text", text}})});
  if (has_titles_and_structure(call.version)) answer["structuredContent"] = std::move(structured);
  answer["isError"] = !result.has_value();
  return success_message(call.id, in_era(std::move(answer), call.version));
}

}  // namespace kestrova::mcp
