// Placeholder until the tool catalogue lands.
#include <kestrova/tool_def.hpp>

namespace kestrova {

std::vector<ToolDef> tool_registry() { return {}; }

std::optional<ToolDef> find_tool(std::string_view name) {
  for (auto& def : tool_registry()) {
    if (def.name == name) return std::move(def);
  }
  return std::nullopt;
}

}  // namespace kestrova
