// The catalog: the whole command surface as one JSON document, for agents.
#include "catalog.hpp"

#include "tool_schema.hpp"

#include <kestrova/tool_def.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrova::cli {
namespace {

Json catalog_args(const Json& schema) {
  Json args = Json::array();
  const Json* properties = schema_properties(schema);
  if (properties == nullptr) return args;
  const std::vector<std::string> required = schema_required(schema);
  for (const auto& [name, parameter] : properties->items()) {
    Json arg = Json::object();
    const bool has_default = parameter.is_object() && parameter.contains("default");
    arg["default"] = has_default ? parameter.at("default") : Json(nullptr);
    arg["name"] = name;
    arg["required"] = std::find(required.begin(), required.end(), name) != required.end();
    arg["type"] = parameter_type(parameter);
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace

Json build_catalog(const Command& root) {
  Json commands = Json::array();
  for (const Command& command : root.subcommands) {
    if (command.tool == nullptr) continue;
    const ToolDef& tool = *command.tool;
    Json entry = Json::object();
    entry["args"] = catalog_args(tool.input_schema);
    entry["command"] = command.name;
    entry["description"] = std::string(tool.description);
    entry["scope"] = std::string(tool.scope);
    entry["tier"] = tool.tier;
    entry["tool"] = std::string(tool.name);
    commands.push_back(std::move(entry));
  }
  Json catalog = Json::object();
  catalog["commands"] = std::move(commands);
  return catalog;
}

}  // namespace kestrova::cli
