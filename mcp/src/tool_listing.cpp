// Tool titles and behaviour hints, derived from the registry so the list never drifts from it.
#include "tool_listing.hpp"

#include <algorithm>

namespace kestrova::mcp {
namespace {

// Turns a registry definition into what an MCP host sees of the tool. tool_entry copies the name,
// description and schema, and calls tool_title and tool_annotations for the derived parts. The
// behaviour hints depend on the definition's Effect alone, through the two switches below, and
// is_offered reads that same field to decide whether a ToolAccess shows the tool.
bool is_destructive(Effect effect) {
  switch (effect) {
    case Effect::Reads: return false;
    case Effect::Adds: return false;
    case Effect::Overwrites: return true;
    case Effect::Irreversible: return true;
  }
  // Reached only by a value outside the four cases; the fallbacks take the cautious side:
  // destructive here, not idempotent and not offered below.
  return true;
}

bool is_idempotent(Effect effect) {
  switch (effect) {
    case Effect::Reads: return true;
    case Effect::Adds: return false;
    case Effect::Overwrites: return true;
    case Effect::Irreversible: return false;
  }
  return false;
}

}  // namespace

bool is_offered(const ToolDef& def, ToolAccess access) {
  switch (access) {
    case ToolAccess::All: return true;
    case ToolAccess::ReadOnly: return def.effect == Effect::Reads;
  }
  return false;
}

std::string tool_title(std::string_view name) {
  std::string title(name);
  std::ranges::replace(title, '_', ' ');
  // Only ASCII a to z is raised, whatever the locale; "_x" becomes " x" and stays lower case.
  if (!title.empty() && title.front() >= 'a' && title.front() <= 'z')
    title.front() = static_cast<char>(title.front() - 'a' + 'A');
  return title;
}

Json tool_annotations(const ToolDef& def) {
  Json hints = Json::object();
  hints["openWorldHint"] = true;
  // Reading tools leave here without the other two hints.
  if (def.effect == Effect::Reads) {
    hints["readOnlyHint"] = true;
    return hints;
  }
  hints["readOnlyHint"] = false;
  hints["destructiveHint"] = is_destructive(def.effect);
  hints["idempotentHint"] = is_idempotent(def.effect);
  return hints;
}

Json tool_entry(const ToolDef& def) {
  Json entry = Json::object();
  entry["name"] = std::string(def.name);
  entry["title"] = tool_title(def.name);
  entry["description"] = std::string(def.description);
  entry["inputSchema"] = def.input_schema;
  entry["annotations"] = tool_annotations(def);
  return entry;
}

}  // namespace kestrova::mcp
