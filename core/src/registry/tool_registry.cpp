// The registry: the tool definitions built once from the catalogue rows, and the lookup by name.
#include <kestrova/tool_def.hpp>

#include "registry/tool_catalogue.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kestrova {
namespace {

// The rows are program constants, so a schema text that does not read is a bug in the
// catalogue, not a condition to report; the registry tests read every row.
ToolDef definition_of(const registry::ToolRow& row) {
  auto schema = read_json(row.schema);
  if (!schema) {
    std::fprintf(stderr, "kestrova: broken schema of tool %.*s: %s\n", static_cast<int>(row.name.size()),
                 row.name.data(), schema.error().describe().c_str());
    std::abort();
  }
  // A row that forgot its handler must stop the program at its first look at the registry, not
  // when an agent first calls that tool.
  if (row.handler == nullptr) {
    std::fprintf(stderr, "kestrova: tool %.*s has no handler\n", static_cast<int>(row.name.size()), row.name.data());
    std::abort();
  }
  return ToolDef{
      .name = row.name,
      .description = row.description,
      .scope = row.scope,
      .input_schema = *schema,
      .parameters = read_parameters(*schema),
      .sandbox_limits = row.sandbox_limits,
      .tier = row.tier,
      .effect = row.effect,
      .confirmed_by = row.confirmed_by,
      .validates_attributes = row.validates_attributes,
      .handler = row.handler,
  };
}

std::vector<ToolDef> definitions() {
  const auto rows = registry::tool_catalogue();
  std::vector<ToolDef> tools;
  tools.reserve(rows.size());
  for (const auto& row : rows) tools.push_back(definition_of(row));
  return tools;
}

}  // namespace

// Never changed after it is built, so every thread may read it; the language makes the one
// build safe when threads race to the first call.
const std::vector<ToolDef>& tool_registry() {
  static const std::vector<ToolDef> tools = definitions();
  return tools;
}

const ToolDef* find_tool(std::string_view name) {
  const std::vector<ToolDef>& tools = tool_registry();
  const auto found = std::ranges::find(tools, name, &ToolDef::name);
  return found == tools.end() ? nullptr : &*found;
}

}  // namespace kestrova
