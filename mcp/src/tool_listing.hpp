// How the registry's tools look to an MCP host: titles, behaviour hints and list entries.
#pragma once

#include "options.hpp"

#include <kestrova/json.hpp>
#include <kestrova/tool_def.hpp>

#include <string>
#include <string_view>

namespace kestrova::mcp {

/// What a tool does to the marketplace, as the behaviour hints tell a host.
enum class Effect {
  Reads,         ///< changes nothing (tiers 0 and 1)
  Adds,          ///< creates something new; a repeat creates another
  Overwrites,    ///< replaces or removes existing state; a repeat changes nothing more
  Irreversible,  ///< moves money, hands out or reveals secrets, settles orders; never repeated blindly
};

/// The effect of a tool: Reads by tier; otherwise from a table of the tools that write, and
/// Irreversible, the most careful answer, for a writing tool the table does not know.
[[nodiscard]] Effect effect_of(const ToolDef& def);

/// True when `access` offers the tool: every tool, or under ReadOnly only tiers 0 and 1.
[[nodiscard]] bool is_offered(const ToolDef& def, ToolAccess access);

/// The human title of a tool name: underscores become blanks, the first letter upper case
/// ("search_items" gives "Search items").
[[nodiscard]] std::string tool_title(std::string_view name);

/// {"readOnlyHint": true, "openWorldHint": true} for reading tools; otherwise readOnlyHint false
/// with destructiveHint and idempotentHint from the effect, and openWorldHint true.
[[nodiscard]] Json tool_annotations(const ToolDef& def);

/// The tools/list entry: name, title, description, inputSchema (the definition's schema
/// unchanged) and annotations.
[[nodiscard]] Json tool_entry(const ToolDef& def);

}  // namespace kestrova::mcp
