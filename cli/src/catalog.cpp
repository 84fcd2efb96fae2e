// The catalog: the whole command surface as one JSON document, for agents.
#include "catalog.hpp"

#include <kestrova/tool_def.hpp>

#include <string>
#include <utility>

namespace kestrova::cli {

using command_line::Command;

namespace {

// Turns the command tree into JSON by walking the direct subcommands of the root. Each one that
// carries a tool becomes an object filled from the tool definition, except for the name to type,
// which comes from the command itself. The tool's parameters become a nested array inside that
// object.
Json catalog_args(const ToolParameters& parameters) {
  Json args = Json::array();
  for (const Parameter& parameter : parameters.parameters) {
    Json arg = Json::object();
    // An absent default and a default of null both come out as null.
    arg["default"] = parameter.default_value.value_or(Json(nullptr));
    arg["name"] = parameter.name;
    arg["required"] = parameter.listed_required;
    arg["type"] = parameter.type;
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
    entry["args"] = catalog_args(tool.parameters);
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
