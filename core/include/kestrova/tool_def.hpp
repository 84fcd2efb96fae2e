// Tool definitions: the fixed, ordered list of what an agent may do on the marketplace.
#pragma once

#include <kestrova/json.hpp>
#include <kestrova/result.hpp>
#include <kestrova/tool_parameters.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kestrova {

class RestClient;

/// What a tool does to the marketplace, judged by what a second identical call would do.
enum class Effect {
  Reads,         ///< changes nothing
  Adds,          ///< creates something new; a repeat creates another
  Overwrites,    ///< replaces or removes existing state; a repeat changes nothing more
  Irreversible,  ///< moves money, hands out or reveals secrets, settles orders; never repeated blindly
};

/// Runs one tool with its arguments object: checks the arguments (InvalidArgs before any
/// request), calls exactly one endpoint operation of `client` and returns its result. Blocking;
/// safe to call from several threads with one client.
using ToolHandler = Result<Json> (*)(const RestClient& client, const Json& args);

/// One tool. Texts are program constants; the schema is owned by the definition.
struct ToolDef {
  std::string_view name;         ///< lower-case ASCII and underscores, e.g. "search_items"
  std::string_view description;  ///< for agents, UTF-8
  std::string_view scope;        ///< "resource:action" the agent token must hold
  Json input_schema;          ///< {"type":"object","properties":{...},["required":[...]],"additionalProperties":false}
  ToolParameters parameters;  ///< the schema read once: what every consumer reads of it
  std::span<const std::string_view> sandbox_limits;  ///< limits the service enforces on this tool
  std::uint8_t tier = 0;                             ///< 0 touch nothing, 1 read, 2 message, 3 listings, 4 money
  /// Irreversible unless the definition says otherwise: the most careful answer for a tool
  /// nobody classified.
  Effect effect = Effect::Irreversible;
  /// The reading tool that shows whether a call of this one took effect ("get_order"); empty for
  /// tools that only read and for those whose effect no reading tool shows.
  std::string_view confirmed_by;
  bool validates_attributes = false;  ///< structured attributes checked against the category schema
  ToolHandler handler = nullptr;      ///< never null in a registry definition
};

/// The 20 tool definitions in their fixed order (ping first, deliver_credential last). Built on
/// the first call and kept for the rest of the program, so a command or a call may point at a
/// definition instead of naming it. Safe to call from several threads.
[[nodiscard]] const std::vector<ToolDef>& tool_registry();

/// The registry definition whose name equals `name` byte for byte, or null.
[[nodiscard]] const ToolDef* find_tool(std::string_view name);

}  // namespace kestrova
