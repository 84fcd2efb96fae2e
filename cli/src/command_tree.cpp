// The kestrova command surface built from the tool definitions, and the way back from parsed
// options to the JSON arguments of a tool.
#include "command_tree.hpp"

#include <kestrova/integer_text.hpp>
#include <kestrova/number_text.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kestrova::cli {

using command_line::Command;
using command_line::Matches;
using command_line::OptionDef;
using command_line::Scope;
using command_line::ValueKind;

namespace {

// Tools and parameters are named in snake case; the command line spells them in kebab case. The
// tree is the one place that spelling is made: everything after the parser reads it from there.
std::string dashed(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

OptionDef global_option(std::string_view id, std::string_view long_name) {
  OptionDef option;
  option.id = id;
  option.long_name = long_name;
  option.scope = Scope::Global;
  return option;
}

OptionDef parameter_option(const Parameter& parameter) {
  OptionDef option;
  option.id = parameter.name;
  option.long_name = dashed(parameter.name);
  option.help = parameter.description;
  if (parameter.type == "boolean") {
    option.kind = ValueKind::Flag;
    return option;
  }
  option.required = parameter.listed_required && !parameter.default_value;
  if (parameter.type == "array") {
    option.kind = ValueKind::Repeated;
    return option;
  }
  option.allowed_values = parameter.allowed;
  if (parameter.default_value) {
    const Json& fallback = *parameter.default_value;
    option.default_text = fallback.is_string() ? fallback.get<std::string>() : write_json(fallback);
  }
  return option;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  return kestrova::parse_integer<std::int64_t>(text, PlusSign::Accepted);
}

std::string_view json_kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: return "discarded";
  }
  return "value";
}

// Where a well-formed text's value starts: the first byte after the leading white space.
JsonReadError not_an_object(std::string_view text, const Json& value) {
  JsonReadError error{"invalid type: " + std::string(json_kind_name(value)) + ", expected a JSON object", 1, 1};
  for (const char c : text) {
    if (c == '\n') {
      ++error.line;
      error.column = 1;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++error.column;
    } else {
      break;
    }
  }
  return error;
}

std::expected<Json, BadObjectOption> object_value(const OptionDef& option, std::string_view text) {
  // Read exactly: what the agent wrote is what the marketplace gets, or the agent is told why not.
  auto parsed = read_json(text, Reading::Exact);
  const auto fail = [&option](const JsonReadError& error) {
    return std::unexpected(
        BadObjectOption{"--" + option.long_name + ": must be a valid JSON object (" + error.describe() + ")"});
  };
  if (!parsed) return fail(parsed.error());
  // The parameters of type "object" all expect objects: an agent that passed an array or a number
  // is told so at once rather than by the service later.
  if (!parsed->is_object()) return fail(not_an_object(text, *parsed));
  return std::move(*parsed);
}

}  // namespace

Command tool_command(const ToolDef& tool) {
  Command command;
  command.name = dashed(tool.name);
  command.about = std::string(tool.description) + "\n\nRequires scope: " + std::string(tool.scope);
  command.allow_negative_numbers = true;
  command.tool = &tool;
  for (const Parameter& parameter : tool.parameters.parameters) command.options.push_back(parameter_option(parameter));
  return command;
}

Command build_cli(const std::vector<ToolDef>& tools) {
  Command root;
  root.name = "kestrova";
  root.about = ROOT_ABOUT;
  root.subcommand_required = true;
  root.help_when_no_args = true;
  root.options.push_back(global_option(TOKEN_OPTION, "token"));
  root.options.back().secret = true;
  root.options.push_back(global_option(BASE_URL_OPTION, "base-url"));
  root.subcommands.reserve(tools.size() + 1);
  for (const auto& tool : tools) root.subcommands.push_back(tool_command(tool));
  Command catalog;
  catalog.name = CATALOG_COMMAND;
  catalog.about = CATALOG_ABOUT;
  root.subcommands.push_back(std::move(catalog));
  return root;
}

// The options were made from the parameters, in the same order, so walking them walks the
// parameters in name order.
std::expected<Json, BadObjectOption> args_from_matches(const Command& command, const Matches& matches) {
  Json args = Json::object();
  if (command.tool == nullptr) return args;
  for (const OptionDef& option : command.options) {
    const Parameter* parameter = command.tool->parameters.find(option.id);
    if (parameter == nullptr) continue;
    const std::string& name = parameter->name;
    if (parameter->type == "array") {
      if (!matches.contains(name)) continue;
      Json elements = Json::array();
      for (const auto& text : matches.values(name)) elements.push_back(coerce_value(text, parameter->element_type));
      args[name] = std::move(elements);
    } else if (parameter->type == "boolean") {
      if (matches.flag(name)) args[name] = true;
    } else if (const auto text = matches.value(name)) {
      if (parameter->type == "object") {
        auto value = object_value(option, *text);
        if (!value) return std::unexpected(std::move(value.error()));
        args[name] = std::move(*value);
      } else {
        args[name] = coerce_value(*text, parameter->type);
      }
    }
  }
  return args;
}

Json coerce_value(std::string_view text, std::string_view type) {
  if (type == "integer") {
    if (const auto value = parse_integer(text)) return *value;
  } else if (type == "number") {
    if (const auto value = parse_decimal_number(text)) {
      if (!std::isfinite(*value)) return nullptr;
      return *value;
    }
  }
  return std::string(text);
}

}  // namespace kestrova::cli
