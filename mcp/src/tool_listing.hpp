// How the registry's tools look to an MCP host: titles, behaviour hints and list entries.
#pragma once

#include "options.hpp"

#include <kestrova/json.hpp>
#include <kestrova/tool_def.hpp>

#include <string>
#include <string_view>

namespace kestrova::mcp {

/// True when `access` offers the tool: every tool, or under ReadOnly only the tools whose effect
/// is Reads.
[[nodiscard]] bool is_offered(const ToolDef& def, ToolAccess access);

/// The human title of a tool name: underscores become blanks, the first letter upper case
/// ("search_items" gives "Search items").
[[nodiscard]] std::string tool_title(std::string_view name);

/// {"readOnlyHint": true, "openWorldHint": true} for reading tools; otherwise readOnlyHint false
/// with destructiveHint and idempotentHint from the definition's effect, and openWorldHint true.
[[nodiscard]] Json tool_annotations(const ToolDef& def);

/// The tools/list entry: name, title, description, inputSchema (the definition's schema
/// unchanged) and annotations.
[[nodiscard]] Json tool_entry(const ToolDef& def);

}  // namespace kestrova::mcp
