// The registry: fresh tool definitions built from the catalogue rows, and the lookup by name.
#include <kestrova/tool_def.hpp>

#include "registry/tool_catalogue.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kestrova {
namespace {

// The schema texts are program constants, so a text that does not read is a bug in the
// catalogue, not a condition to report; the registry tests read every row.
ToolDef definition_of(const registry::ToolRow& row) {
  auto schema = read_json(row.schema);
  if (!schema) {
    std::fprintf(stderr, "kestrova: broken schema of tool %.*s: %s\n", static_cast<int>(row.name.size()),
                 row.name.data(), schema.error().describe().c_str());
    std::abort();
  }
  return ToolDef{
      .name = row.name,
      .description = row.description,
      .scope = row.scope,
      .input_schema = std::move(*schema),
      .sandbox_limits = row.sandbox_limits,
      .tier = row.tier,
      .validates_attributes = row.validates_attributes,
  };
}

}  // namespace

std::vector<ToolDef> tool_registry() {
  const auto rows = registry::tool_catalogue();
  std::vector<ToolDef> tools;
  tools.reserve(rows.size());
  for (const auto& row : rows) tools.push_back(definition_of(row));
  return tools;
}

// Only the matching row's schema is read: the front end looks a tool up on every run.
std::optional<ToolDef> find_tool(std::string_view name) {
  for (const auto& row : registry::tool_catalogue()) {
    if (row.name == name) return definition_of(row);
  }
  return std::nullopt;
}

}  // namespace kestrova
