// Tool definitions: the fixed, ordered list of what an agent may do on the marketplace.
#pragma once

#include <kestrova/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrova {

/// One tool. Texts are program constants; the schema is owned by the definition.
struct ToolDef {
  std::string_view name;         ///< lower-case ASCII and underscores, e.g. "search_items"
  std::string_view description;  ///< for agents, UTF-8
  std::string_view scope;        ///< "resource:action" the agent token must hold
  Json input_schema;             ///< {"type":"object","properties":{...},["required":[...]]}
  std::span<const std::string_view> sandbox_limits;  ///< limits the service enforces on this tool
  std::uint8_t tier = 0;         ///< 0 touch nothing, 1 read, 2 message, 3 listings, 4 money
  bool validates_attributes = false;  ///< structured attributes checked against the category schema
};

/// A new list of the 20 tool definitions in their fixed order (ping first, deliver_credential last).
[[nodiscard]] std::vector<ToolDef> tool_registry();

/// The definition whose name equals `name` byte for byte, or nothing.
[[nodiscard]] std::optional<ToolDef> find_tool(std::string_view name);

}  // namespace kestrova
